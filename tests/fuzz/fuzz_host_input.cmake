zuvex_fuzz(fuzz_host_input LIBS zuvex_config)
