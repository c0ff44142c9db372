/* ELF fixture for the uprobe helpers and the symbol resolver: a function that starts with a
 * known byte pattern, two function names for one address, and a data symbol. */
__asm__(".text\n"
        ".globl marked_func\n"
        ".type marked_func, @function\n"
        "marked_func:\n"
        "    movabs $0x1122334455667788, %rax\n"
        "    ret\n"
        ".size marked_func, .-marked_func\n"
        ".globl alias_alpha\n"
        ".type alias_alpha, @function\n"
        ".globl alias_beta\n"
        ".type alias_beta, @function\n"
        "alias_alpha:\n"
        "alias_beta:\n"
        "    xor %eax, %eax\n"
        "    ret\n"
        ".size alias_alpha, .-alias_alpha\n"
        ".size alias_beta, .-alias_beta\n");

long marked_func(void);
int alias_alpha(void);

int fixture_data = 42;

#ifndef FIXTURE_LIBRARY
int main(void) {
    return marked_func() == 0x1122334455667788L && alias_alpha() == 0 ? 0 : fixture_data;
}
#endif
