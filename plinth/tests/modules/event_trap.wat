;; bpf_main returns at once; process_event traps.
(module
  (memory (export "memory") 1)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.const 0))
  (func (export "process_event") (param i32 i32 i32) (result i32) (unreachable)))
