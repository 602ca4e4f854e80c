#pragma once
// The local AWS emulator (moto) for integration tests of the wire path.
//
// One server per test process, started on first use on a free 127.0.0.1 port and stopped at exit;
// ctest runs every test in its own process, so tests never see each other's resources. Within one
// process (running the test binary by hand) call reset() in a fixture to start from an empty state.
//
//   TEST(Thing, Works) {
//     auto* moto = drossmark::testing::MotoServer::shared();
//     if (!moto) GTEST_SKIP() << drossmark::testing::MotoServer::unavailable_reason();
//     moto->run_python("import boto3\nboto3.client('s3').create_bucket(Bucket='b')");
//     auto session = moto->session();             // an aws::AwsSession pointed at the server
//     auto out = session->client("s3")->call("ListBuckets");
//   }
//
// Or the macro, which skips when moto is not installed:  DROSSMARK_REQUIRE_MOTO(moto);
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aws/session.hpp"

namespace drossmark::testing {

class MotoServer {
 public:
  // Starts `moto_server` (or `python3 -m moto.server` when the script is not on PATH) on a free
  // loopback port and waits until it answers. Throws std::runtime_error when it cannot.
  MotoServer();
  ~MotoServer();  // stops the server
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // The process-wide server, started on first use; nullptr when moto is not installed or does not
  // start (unavailable_reason() then says why).
  static MotoServer* shared();
  static std::string unavailable_reason();
  // True when moto can be started here (the script or the Python module exists).
  static bool installed();

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  // The emulator behind the gap-filling endpoint (scripts/emulator_gaps.py, started on first use):
  // the read operations the emulator lacks get AWS's answer for an account without such resources,
  // everything else goes to the emulator. What a scan that expects to finish complete is pointed at;
  // url() stays the emulator itself (its reset, recorder and seeding). Throws std::runtime_error
  // when the endpoint does not start.
  std::string gap_filled_url() const;
  std::shared_ptr<aws::AwsSession> gap_filled_session(const std::string& region = "us-east-1") const;

  // Forgets every resource (moto's reset API).
  void reset() const;

  // A session pointed at the server: endpoint override, credentials "testing"/"testing".
  std::shared_ptr<aws::AwsSession> session(const std::string& region = "us-east-1") const;

  // Runs a Python snippet (boto3 is importable) with AWS_ENDPOINT_URL set to the server, dummy
  // credentials and AWS_DEFAULT_REGION=`region`; returns what it printed. Throws std::runtime_error
  // with its error output when it fails. The snippet may call `function_role(name)` (a role Lambda may
  // assume: its ARN) and use `FUNCTION_ZIP` (a deployment package whose handler.handler returns 1).
  std::string run_python(const std::string& code, const std::string& region = "us-east-1") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
  mutable std::mutex gaps_mu_;
  mutable pid_t gaps_pid_ = -1;
  mutable int gaps_port_ = 0;
  mutable std::string gaps_log_path_;
};

// Seeds the server with a boto3 snippet (run_python).
inline std::string run_python_seed(const MotoServer& server, const std::string& code,
                                   const std::string& region = "us-east-1") {
  return server.run_python(code, region);
}

}  // namespace drossmark::testing

// Binds `var` to the shared server or skips the test when moto is not available.
#define DROSSMARK_REQUIRE_MOTO(var)                       \
  auto* var = ::drossmark::testing::MotoServer::shared(); \
  if (!var) GTEST_SKIP() << ::drossmark::testing::MotoServer::unavailable_reason()
