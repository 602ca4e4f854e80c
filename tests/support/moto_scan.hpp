#pragma once
// The emulator account scanned by the runner, as the reference map's emulator tests scan it. The fixture
// starts each test from an empty emulator (skipping where moto, or the AWS CLI a test runs proposed
// scripts with, is not installed), seeds it, and scans it with the rules a test names; every rule that
// failed and every failed look-up is a test failure.
//
//   class NameFormsAgainstMoto : public drossmark::testing::MotoScanTest {};
//
//   TEST_F(NameFormsAgainstMoto, WhatAFormNamesGetsNoCommand) {
//     const Json ids = seed(SEED);
//     const auto result = scan({"AWS-LAMBDA-001", "AWS-DDB-001"}, {"us-east-1"}, 70);
//     const Finding* f = finding_for(result.findings, "AWS-DDB-001", "orders");
//     ... expect_spare_scripts_succeed(result.findings, spare, moto->url()) ...
//   }
//
// A test that runs no script with the AWS CLI says so in its fixture's constructor:
//   MotoScanTest(Scripts::NotRun).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "aws/env_guard.hpp"
#include "aws/session.hpp"
#include "drossmark/providers/aws/scanner.hpp"
#include "drossmark/util/json.hpp"
#include "support/moto.hpp"

namespace drossmark::testing {

class MotoScanTest : public ::testing::Test {
 protected:
  // Whether the test runs proposed scripts with the AWS CLI against the emulator.
  enum class Scripts { Run, NotRun };
  explicit MotoScanTest(Scripts scripts = Scripts::Run) : scripts_(scripts) {}

  // Binds `moto` to the shared emulator and empties it; skips the test where the emulator, or (for a
  // test that runs scripts) the AWS CLI, is not installed.
  void SetUp() override;

  // Runs the boto3 snippet against the emulator (MotoServer::run_python) and reads what it printed as
  // JSON.
  Json seed(const std::string& code) const;

  // The runner's scan of `regions` with these rules (a rule id that is not registered fails the test
  // there, by an exception), the default cost estimator and exemption checker, tenant "demo", and a
  // scan time `days_ahead` days from now; through `session`, or the emulator's gap-filled session when
  // none is given. Each failed rule and failed look-up is added as a test failure.
  providers::aws::scanner::ScanResult scan(const std::vector<std::string>& rule_ids,
                                           const std::vector<std::string>& regions, int days_ahead,
                                           std::shared_ptr<::aws::Session> session = nullptr) const;

  EnvGuard env;  // the machine's AWS settings kept out, restored after the test
  MotoServer* moto = nullptr;

 private:
  Scripts scripts_;
};

}  // namespace drossmark::testing
