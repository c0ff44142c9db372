;; A bpf_main that takes one parameter instead of two.
(module
  (memory (export "memory") 1)
  (func (export "bpf_main") (param i32) (result i32) (i32.const 3)))
