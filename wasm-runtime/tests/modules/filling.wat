;; Never asks how large its memory is: it writes over all of its initial memory and no further,
;; so the runtime's heap beyond it is out of its reach.
(module
  (memory (export "memory") 2)
  (func (export "fill_initial")
    (memory.fill (i32.const 0) (i32.const 0xcd) (i32.const 131072))))
