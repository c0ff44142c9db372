#include "korvana_runner.hpp"

#include "arg_parser.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <iostream>

using nlohmann::json;

int korvana_program_runner::load_and_attach_korvana_skel() {
    // The worker thread must never end by an exception.
    try {
        std::string program_data(config_data.program_data_buffer.begin(),
                                 config_data.program_data_buffer.end());
        json j;
        json meta_config;
        try {
            korvana::check_json_depth(program_data);
            j = json::parse(program_data);
            // A null package reads as an object without members.
            meta_config = j["meta"];
        } catch (const json::exception &error) {
            std::cerr << "failed to parse json " << error.what() << std::endl;
            return -1;
        }
        std::string meta_config_str = meta_config.dump();
        std::string new_config;
        if (korvana::parse_args_for_json_config(meta_config_str, new_config, config_data.args) != 0)
            return -1;
        j["meta"] = json::parse(new_config);
        if (stop_requested)
            return 0;

        if (skel.open_from_json_config(j.dump()) < 0) {
            std::cerr << "load json config failed" << std::endl;
            return -1;
        }
        if (stop_requested)
            return 0;
        if (skel.load_and_attach() < 0) {
            std::cerr << "load and attach ebpf program failed" << std::endl;
            return -1;
        }
        // stop() sets the flag before it asks the skeleton, so either the flag is seen here or
        // the skeleton is already RUNNING when asked and its wait ends at once.
        if (stop_requested)
            return 0;
        if (skel.wait_and_poll_to_handler(config_data.export_format, {}, nullptr) < 0) {
            std::cerr << "wait and poll to handler failed" << std::endl;
            return -1;
        }
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "failed to run the package: " << error.what() << std::endl;
        return -1;
    }
}

std::string korvana_program_runner::get_name() {
    return skel.get_program_name();
}

void korvana_program_runner::stop() {
    stop_requested = true;
    skel.destroy();
}

int plinth_program_runner::load_and_attach_korvana_skel() {
    std::cerr << "this build cannot run WebAssembly modules yet" << std::endl;
    return -1;
}

std::string plinth_program_runner::get_name() {
    return "plinth module";
}

void plinth_program_runner::stop() {}

korvana_runner::korvana_runner(const program_config_data &config) {
    if (config.prog_type == prog_type_json)
        program_runner = std::make_unique<korvana_program_runner>(config);
    else if (config.prog_type == prog_type_wasm)
        program_runner = std::make_unique<plinth_program_runner>(config);
}

korvana_runner::~korvana_runner() {
    if (program_runner)
        program_runner->stop();
    if (tracker_thread.joinable())
        tracker_thread.join();
}

int korvana_runner::start_tracker() {
    running = true;
    int result = program_runner ? program_runner->load_and_attach_korvana_skel() : -1;
    running = false;
    return result;
}
