// A request body for tests and fuzz targets that hands out at most `step`
// bytes per read, as a slow or dribbling client does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/http.h"

namespace vellumar::net {

class DribbleBody : public Body {
 public:
  DribbleBody(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int64_t Consumed() const override { return static_cast<int64_t>(pos_); }

 private:
  std::string data_;
  size_t step_, pos_ = 0;
};

}  // namespace vellumar::net
