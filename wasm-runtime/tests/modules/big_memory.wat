;; 100 pages (6.25 MiB) of initial memory: more than a 4 MiB pool holds.
(module (memory (export "memory") 100))
