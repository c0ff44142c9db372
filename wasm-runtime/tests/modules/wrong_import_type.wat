(module (import "env" "take_buffer" (func (param i64) (result i32))))
