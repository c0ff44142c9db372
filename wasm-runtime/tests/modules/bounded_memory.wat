;; Memory that may not grow: no room for the runtime's heap.
(module (memory (export "memory") 1 1))
