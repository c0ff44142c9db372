;; No allocator to offer, but code that grows memory, as an allocator that takes new pages for
;; itself does: it could as well claim pages it did not grow, so no heap can be added safely.
(module
  (memory (export "memory") 2)
  (func (export "grow_and_fill") (param $pages i32) (result i32)
    (local $old i32)
    (local.set $old (memory.grow (local.get $pages)))
    (if (i32.ge_s (local.get $old) (i32.const 0))
      (then (memory.fill (i32.mul (local.get $old) (i32.const 65536)) (i32.const 0xab)
                         (i32.mul (local.get $pages) (i32.const 65536)))))
    (local.get $old)))
