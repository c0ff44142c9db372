// The BPF side of the host: programs that a module creates from package texts.
#include "plinth.hpp"

#include <string>

int plinth_program::create_bpf_program(char *package_text) {
    korvana::bpf_skeleton *program = nullptr;
    int id = 0;
    {
        std::lock_guard guard(programs_mutex);
        if (stop_requested)
            return -1;
        if (bpf_programs.size() >= max_programs) {
            host_line("create_bpf refused: a module may create at most " +
                      std::to_string(max_programs) + " programs");
            return -1;
        }
        // Ids are handed out in call order, and a failed open uses its id up.
        id = static_cast<int>(bpf_programs.size());
        auto &slot = bpf_programs[id];
        slot = std::make_unique<korvana::bpf_skeleton>();
        program = slot.get();
    }
    int result = program->open_from_json_config(package_text);
    if (result < 0) {
        // The id stays used up, and nothing else: not the program's memory, nor its descriptor.
        // A stop in progress may hold the program's address; it goes with the host object then.
        std::lock_guard guard(programs_mutex);
        if (!stop_requested)
            bpf_programs[id].reset();
        return result;
    }
    return id;
}
