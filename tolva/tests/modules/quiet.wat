;; Returns at once and prints nothing; the host's own line on the missing process_event is the
;; run's only output.
(module
  (memory (export "memory") 1)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.const 0)))
