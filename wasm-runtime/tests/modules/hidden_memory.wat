;; Memory the module keeps to itself: not exported, and a function holds the name "memory".
(module
  (memory 1)
  (func (export "memory") (result i32) i32.const 5)
  (func (export "load_byte") (param i32) (result i32) (i32.load8_u (local.get 0)))
  (data (i32.const 16) "hidden"))
