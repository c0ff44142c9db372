;; Asks for more initial memory (80 pages, 5 MiB) than the host's pool holds.
(module
  (memory (export "memory") 80)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.const 0)))
