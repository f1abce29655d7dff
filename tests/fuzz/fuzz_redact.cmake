zuvex_fuzz(fuzz_redact LIBS zuvex_security)
