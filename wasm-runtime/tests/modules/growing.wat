;; No allocator to offer: like an allocator that grows memory for itself, it takes new pages and
;; writes over all of them.
(module
  (memory (export "memory") 2)
  (func (export "grow_and_fill") (param $pages i32) (result i32)
    (local $old i32)
    (local.set $old (memory.grow (local.get $pages)))
    (if (i32.ge_s (local.get $old) (i32.const 0))
      (then (memory.fill (i32.mul (local.get $old) (i32.const 65536)) (i32.const 0xab)
                         (i32.mul (local.get $pages) (i32.const 65536)))))
    (local.get $old))
  (func (export "fill_initial")
    (memory.fill (i32.const 0) (i32.const 0xcd) (i32.const 131072))))
