;; process_event does nothing: what is left is the host's own cost per event.
(module
  (memory (export "memory") 1)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.const 0))
  (func (export "process_event") (param i32 i32 i32) (result i32) (i32.const 0)))
