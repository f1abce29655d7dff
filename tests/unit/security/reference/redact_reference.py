#!/usr/bin/env python3
"""Compares redact_secrets() with Python's `re` running the same eight substitutions.

Python's `re` is Unicode-aware where RE2 is not by default (word boundaries, whitespace, case
folding of letters such as U+017F), so it is the reference for what the patterns mean. Texts
are generated from fragments that make the patterns start, stop and overlap; malformed UTF-8
is carried as surrogate escapes, which behave like the symbol our matcher puts in their place.
"""
import random
import re
import subprocess
import sys

I = re.IGNORECASE
RULES = [
    (re.compile(r'\b(PASS\s+)[^\r\n]+', I), r'\1********'),
    (re.compile(r'((?:Proxy-)?Authorization\s*:\s*(?:Basic|Bearer|Digest|SharedKey)\s+)[^\r\n,"\']+', I),
     r'\1********'),
    (re.compile(r'(Signature=)[0-9a-fA-F]{16,}', I), r'\1********'),
    (re.compile(r'(X-Amz-Signature=)[^&\s"\']+', I), r'\1********'),
    (re.compile(r'([?&](?:sig|password|passwd|secret|token|access_token|aws_secret_access_key)=)[^&\s"\']+', I),
     r'\1********'),
    # The credentials end at the last '@' before the host (user names and passwords may hold '@').
    (re.compile(r'([A-Za-z0-9+.\-]+://[^:/\s@]+(?:@[^:/\s@]*)*:)[^@\s]*@(?:[^@/?#\s]*@)*'), r'\1********@'),
    (re.compile(r'-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----'),
     '-----REDACTED PRIVATE KEY-----'),
    # A key block cut before its END line is hidden from its BEGIN line on.
    (re.compile(r'-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*'), '-----REDACTED PRIVATE KEY-----'),
    (re.compile(r'(aws_secret_access_key\s*[=:]\s*)[^\s"\',]+', I), r'\1********'),
]

FRAGMENTS = [
    "PASS", "pass", "PaSs", "PA\u017fS", " ", "  ", "\t", "\n", "\r", "\r\n", "\x0b", "\x1c", "\x85", "\u00a0",
    "\u2003", "\u3000", "x", "by", "_", "-", "1", "\u00e9", "\u0661", "\u00df", "\u0301", "\u4e2d",
    "Authorization", "authorization", "Proxy-", "AUTHOR\u0130ZAT\u0130ON", "auth\u0131rization", ":", " : ",
    "Basic", "bearer", "Digest", "SharedKey", "SHARED\u212aEY", ",", '"', "'", "Signature=", "signature=",
    "0123456789abcdef", "ABCDEF", "g", "X-Amz-Signature=", "x-amz-signature=", "?", "&", "sig", "token",
    "access_token", "aws_secret_access_key", "AWS_SECRET_ACCESS_KEY", "aws_secret_access_\u212aey", "password",
    "passwd", "secret", "=", "ftp://", "https://", "u", "p", "@", "/", "#", "a+b.c-d",
    "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----",
    "-----END PRIVATE KEY-----", "-----BEGIN ", "PRIVATE KEY-----", "-----END ", "MIIE",
    "\udcff", "\udcc3", "\udce2\udc82",  # malformed bytes
]


URL_RULE = 5


def reference(text):
    # The URL rule runs first: a header rule stopping at a quote inside a URL password would
    # otherwise leave the rest of it.
    for index in [URL_RULE] + [i for i in range(len(RULES)) if i != URL_RULE]:
        pattern, replacement = RULES[index]
        text = pattern.sub(replacement, text)
    return text


def main():
    driver = sys.argv[1]
    rng = random.Random(20240315)
    texts = ["".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 14))) for _ in range(30000)]
    encoded = [t.encode("utf-8", "surrogateescape") for t in texts]
    result = subprocess.run([driver], input=b"\0".join(encoded) + b"\0", capture_output=True, check=True)
    outputs = result.stdout.split(b"\0")[:-1]
    if len(outputs) != len(texts):
        print(f"driver answered {len(outputs)} texts for {len(texts)}")
        return 1
    mismatches = 0
    for text, output in zip(texts, outputs):
        expected = reference(text).encode("utf-8", "surrogateescape")
        if output != expected:
            mismatches += 1
            if mismatches <= 10:
                print(f"text:     {text!r}\nexpected: {expected!r}\nactual:   {output!r}\n")
    print(f"{len(texts)} texts, {mismatches} differences")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
