;; bpf_main returns at once; no process_event.
(module
  (memory (export "memory") 1)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.const 0)))
