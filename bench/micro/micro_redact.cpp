// Throughput of secret redaction on the lines it sees most: FTP commands and replies of about
// 100 characters, as every one of them passes through redact_secrets() before reaching the log.
// Items per second = lines per second on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "security/redact.h"

namespace {

// Typical control-connection traffic, none of it secret.
const std::vector<std::string> PLAIN_LINES = {
    "RETR /pub/datasets/climate/2024/station-0042/readings-2024-03-15T12-00-00Z.csv.gz part 00017",
    "227 Entering Passive Mode (127,0,0,1,195,80). Opening data connection for transfer of 4.2 Go",
    "150 Opening BINARY mode data connection for backup-2024-03-15.tar.zst (4294967296 bytes) now",
    "STOR /home/tuser/uploads/Rapport annuel 2024 - version définitive (corrigée) - copie 3.docx",
    "226 Transfer complete. 1073741824 bytes sent in 12.34 seconds (87.01 MiB/s), closing data conn",
    "MLSD /var/www/html/wp-content/uploads/2024/03/gallery/thumbnails/large/originals/archive/x",
    "213 20240315120000 modification time of /pub/datasets/climate/2024/readings-final-v2.csv.gz",
    "REST 1073741824 (segment 3 of 8 for /pub/iso/debian-12.5.0-amd64-DVD-1.iso, resuming now)",
};

// The same kind of traffic, with a secret in half of the lines.
const std::vector<std::string> SECRET_LINES = {
    "PASS Tr0ub4dor&3-correct-horse-battery-staple-with-a-rather-long-suffix-for-good-measure-xx",
    "227 Entering Passive Mode (127,0,0,1,195,80). Opening data connection for transfer of 4.2 Go",
    "GET https://bucket.s3.amazonaws.com/k?X-Amz-Credential=AKIA&X-Amz-Signature=0123456789abcdef",
    "STOR /home/tuser/uploads/Rapport annuel 2024 - version définitive (corrigée) - copie 3.docx",
    "Connexion à ftp://tuser:s3cr3t-P@ss@ftp.example.org:2121/pub en cours, tentative 2 sur 5 ...",
    "MLSD /var/www/html/wp-content/uploads/2024/03/gallery/thumbnails/large/originals/archive/x",
    "Authorization: Basic dHVzZXI6dHBhc3MtdGhpcy1pcy1hLWxvbmctb25lLWZvci10ZXN0aW5nLXB1cnBvc2Vz",
    "REST 1073741824 (segment 3 of 8 for /pub/iso/debian-12.5.0-amd64-DVD-1.iso, resuming now)",
};

const std::vector<std::string> TWO_SECRETS = {"s3cr3t-P@ss", "tpass-proxy"};

void run(benchmark::State& state, const std::vector<std::string>& lines, const std::vector<std::string>& secrets) {
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string& line = lines[i++ % lines.size()];
        benchmark::DoNotOptimize(zuvex::redact_secrets(line, secrets));
        bytes += line.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_PlainLines(benchmark::State& state) { run(state, PLAIN_LINES, {}); }
void BM_PlainLinesTwoExtraSecrets(benchmark::State& state) { run(state, PLAIN_LINES, TWO_SECRETS); }
void BM_SecretLinesTwoExtraSecrets(benchmark::State& state) { run(state, SECRET_LINES, TWO_SECRETS); }

}  // namespace

BENCHMARK(BM_PlainLines);
BENCHMARK(BM_PlainLinesTwoExtraSecrets);
BENCHMARK(BM_SecretLinesTwoExtraSecrets);
