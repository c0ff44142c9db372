;; Exports of several types, for the checks of argument and result kinds.
(module
  (memory (export "memory") 1)
  (func (export "add_i64") (param i64 i64) (result i64)
    local.get 0 local.get 1 i64.add)
  (func (export "mixed") (param i32 i64 f32 f64) (result f64)
    local.get 0 f64.convert_i32_s
    local.get 1 f64.convert_i64_s f64.add
    local.get 2 f64.promote_f32 f64.add
    local.get 3 f64.add)
  (func (export "pair") (param i32) (result i32 i32)
    local.get 0 local.get 0 i32.const 1 i32.add)
  (func (export "nothing"))
  (func (export "vector") (result v128) (v128.const i64x2 1 2))
  (global (export "not_a_function") i32 (i32.const 7)))
