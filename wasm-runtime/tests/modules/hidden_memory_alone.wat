;; Unexported memory in a module without any export.
(module (memory 1) (data (i32.const 16) "hidden"))
