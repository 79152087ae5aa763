#include "runtime/inside_runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

namespace asio = boost::asio;

// Each executor kind asked from outside its scheduler and from a handler its scheduler
// runs (never one the strand itself runs, so a strand is judged by its scheduler alone).
TEST(InsideRuntimeTest, AnswersFromTheSchedulerBeneathTheExecutor) {
  asio::io_context io;
  asio::io_context other;
  struct Case {
    const char* name;
    asio::any_io_executor executor;
    bool outside;
    bool inside;
  };
  const Case cases[] = {
      {"empty", asio::any_io_executor(), false, false},
      {"io_context", io.get_executor(), false, true},
      {"another io_context", other.get_executor(), false, false},
      {"strand over an io_context", asio::make_strand(io.get_executor()), false, true},
      {"strand over a type-erased io_context", asio::make_strand(asio::any_io_executor(io.get_executor())), false,
       true},
      {"nested strands", asio::make_strand(asio::any_io_executor(asio::make_strand(io.get_executor()))), false, true},
      {"strand over another io_context", asio::make_strand(other.get_executor()), false, false},
      {"an executor that cannot tell", asio::system_executor(), true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(inside_runtime(c.executor), c.outside) << c.name << ", outside";
  int asked = 0;
  asio::post(io, [&] {
    for (const Case& c : cases) {
      EXPECT_EQ(inside_runtime(c.executor), c.inside) << c.name << ", inside";
      ++asked;
    }
  });
  io.run();
  EXPECT_EQ(asked, static_cast<int>(std::size(cases)));
}

}  // namespace
}  // namespace platform::runtime
