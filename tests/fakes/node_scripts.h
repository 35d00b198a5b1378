// What the push fakes share to drive Node: files put in the fake's scratch
// folder and a reference client that prints how long its run took.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

namespace vellumar::fakes {

// Writes data to dir/name and returns that path.
inline std::string putScratch(const std::string& dir, const std::string& name, const std::string& data) {
  std::string p = dir + "/" + name;
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// Runs a Node client script against baseURL with n requests, window at a
// time, trusting caPEM; returns the seconds it printed, or -1.
inline double runNodeClient(const std::string& dir, const char* script, const std::string& baseURL, int n,
                            int window, const std::string& caPEM) {
  std::string ca = putScratch(dir, "ca.pem", caPEM);
  std::string js = putScratch(dir, "client.js", script);
  std::string cmd =
      "/usr/bin/node " + js + " " + baseURL + " " + std::to_string(n) + " " + std::to_string(window) + " " + ca;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  double secs = -1;
  if (std::fscanf(p, "%lf", &secs) != 1) secs = -1;
  ::pclose(p);
  return secs;
}

}  // namespace vellumar::fakes
