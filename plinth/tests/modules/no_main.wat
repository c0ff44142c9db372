;; Exports process_event but no bpf_main.
(module
  (memory (export "memory") 1)
  (func (export "process_event") (param i32 i32 i32) (result i32) (i32.const 0)))
