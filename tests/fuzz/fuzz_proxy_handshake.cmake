zuvex_fuzz(fuzz_proxy_handshake LIBS zuvex_net)
