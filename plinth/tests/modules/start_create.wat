;; Calls create_bpf, which takes an address, from the start function.
(module
  (import "env" "create_bpf" (func $create_bpf (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 16) "{}")
  (func $early (drop (call $create_bpf (i32.const 16) (i32.const 2))))
  (start $early)
  (func (export "bpf_main") (param i32 i32) (result i32) (i32.const 0)))
