(module
  (import "env" "take_buffer" (func (param i32 i32) (result i32)))
  (import "env" "no_such_function" (func (param i32) (result i32))))
