;; No linear memory at all: every address is out of bounds.
(module
  (import "env" "take_pointer" (func $take_pointer (param i32) (result i32)))
  (func (export "pass_pointer") (param i32) (result i32) local.get 0 call $take_pointer))
