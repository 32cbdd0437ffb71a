// Unix sockets at paths longer than sun_path holds (a world laid out under
// a deep folder): bound, reached and sent to through their folder.
#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/fd.h"
#include "tests/support/test_support.h"

namespace {

// A folder under the device root whose path is `length` bytes long.
std::string deep_folder(const testsupport::TempDeviceRoot& dr, std::size_t length) {
  std::string p = dr.root();
  while (p.size() + 1 < length) {
    std::size_t n = std::min<std::size_t>(40, length - p.size() - 1);
    p += "/" + std::string(n, 'd');
    ::mkdir(p.c_str(), 0755);
  }
  return p;
}

TEST(UnixSocket, StreamAndDatagramAtLongPaths) {
  testsupport::TempDeviceRoot dr;
  // Both sides of sun_path's 108 bytes, and far beyond.
  for (std::size_t length : {100u, 107u, 108u, 150u, 400u}) {
    SCOPED_TRACE("path of " + std::to_string(length) + " bytes");
    const std::string dir = deep_folder(dr, length - 2);
    const std::string path = dir + "/s";
    ASSERT_EQ(path.size(), length);
    ::unlink(path.c_str());
    platform::UniqueFd srv(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(platform::unix_bind(srv.get(), path), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(srv.get(), 1), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "bound where the path says";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    platform::UniqueFd cli(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(platform::unix_connect(cli.get(), path), 0) << std::strerror(errno);
    platform::UniqueFd in(::accept(srv.get(), nullptr, nullptr));
    ASSERT_TRUE(in.valid());
    ASSERT_EQ(::write(cli.get(), "x", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(in.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');

    const std::string dpath = dir + "/d";
    ::unlink(dpath.c_str());
    platform::UniqueFd rx(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(platform::unix_bind(rx.get(), dpath), 0);
    platform::UnixAddress to;
    ASSERT_EQ(to.set(dpath), 0);
    platform::UniqueFd tx(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::sendto(tx.get(), "y", 1, 0, to.get(), to.size()), 1);
    ASSERT_EQ(::recv(rx.get(), &c, 1, 0), 1);
    EXPECT_EQ(c, 'y');
  }
}

// A socket renamed to a name longer than any address holds is still
// reached (through the file); only binding at such a name is refused.
TEST(UnixSocket, LongNamesAreReachedButNotBound) {
  testsupport::TempDeviceRoot dr;
  const std::string dir = deep_folder(dr, 150);
  const std::string name(120, 'n');
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  errno = 0;
  EXPECT_EQ(platform::unix_bind(fd.get(), dir + "/" + name), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ASSERT_EQ(platform::unix_bind(fd.get(), dir + "/s"), 0);
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  ASSERT_EQ(::rename((dir + "/s").c_str(), (dir + "/" + name).c_str()), 0);
  platform::UniqueFd cli(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(platform::unix_connect(cli.get(), dir + "/" + name), 0) << std::strerror(errno);
  errno = 0;
  platform::UniqueFd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(platform::unix_connect(other.get(), dir + "/missing/" + name), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform::unix_connect(other.get(), ""), -1);
  EXPECT_EQ(platform::unix_bind(other.get(), dir + "/"), -1) << "no name to bind";
}

}  // namespace
