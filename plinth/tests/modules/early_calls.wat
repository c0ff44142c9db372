;; Calls the host functions where the layer calls the module on its own: from the start function
;; and _initialize (before the host has set the module up), and from the exported malloc and
;; free that the host's buffers come from. bpf_main returns the sum of the results seen before
;; it.
(module
  (import "env" "create_bpf" (func $create_bpf (param i32 i32) (result i32)))
  (import "env" "run_bpf" (func $run_bpf (param i32) (result i32)))
  (import "env" "wait_and_poll_bpf" (func $wait_and_poll_bpf (param i32) (result i32)))
  (memory (export "memory") 40)
  (data (i32.const 16) "{}")
  (global $sum (mut i32) (i32.const 0))
  (global $next (mut i32) (i32.const 65536))
  (func $add (param i32)
    (global.set $sum (i32.add (global.get $sum) (local.get 0))))
  ;; create_bpf takes an address, which cannot be resolved in the start function.
  (func $run_and_wait
    (call $add (call $run_bpf (i32.const 0)))
    (call $add (call $wait_and_poll_bpf (i32.const 0))))
  (start $run_and_wait)
  (func (export "_initialize")
    (call $add (call $create_bpf (i32.const 16) (i32.const 2)))
    (call $run_and_wait))
  ;; A bump allocator; when the host allocates its buffers, the host object exists.
  (func (export "malloc") (param $size i32) (result i32)
    (local $block i32)
    (call $add (call $run_bpf (i32.const 7)))
    (local.set $block (global.get $next))
    (global.set $next (i32.add (global.get $next)
                               (i32.and (i32.add (local.get $size) (i32.const 15)) (i32.const -16))))
    (local.get $block))
  ;; Called while the host object is destroyed.
  (func (export "free") (param i32)
    (drop (call $wait_and_poll_bpf (i32.const 7))))
  (func (export "bpf_main") (param i32 i32) (result i32) (global.get $sum)))
