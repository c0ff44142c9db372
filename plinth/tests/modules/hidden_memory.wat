;; bpf_main over memory that the module does not export: returns the first byte of its arguments.
(module
  (memory 1)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.load8_u (local.get 0))))
