// The BPF side of the host: programs that a module creates from package texts.
#include "plinth.hpp"

int plinth_program::create_bpf_program(char *package_text) {
    korvana::bpf_skeleton *program = nullptr;
    int id = 0;
    {
        std::lock_guard guard(programs_mutex);
        if (stop_requested)
            return -1;
        // Ids are handed out in call order, and a failed open uses its id up.
        id = static_cast<int>(bpf_programs.size());
        auto &slot = bpf_programs[id];
        slot = std::make_unique<korvana::bpf_skeleton>();
        program = slot.get();
    }
    int result = program->open_from_json_config(package_text);
    if (result < 0)
        return result;
    return id;
}
