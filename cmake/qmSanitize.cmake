# AddressSanitizer and UndefinedBehaviorSanitizer over every target, so that the
# tests and the fuzz harnesses run instrumented library code. Any report stops
# the program with a failure: nothing is merely printed and passed over.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
