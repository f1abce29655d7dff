zuvex_fuzz(fuzz_safe_xml LIBS zuvex_security)
