(module (import "elsewhere" "thing" (func)))
