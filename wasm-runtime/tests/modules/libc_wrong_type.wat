;; printf imported with a type other than clang's (format, argument area) -> int.
(module (import "env" "printf" (func (param i32) (result i32))))
