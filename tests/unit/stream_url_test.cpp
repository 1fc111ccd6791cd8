#include "base/stream_url.h"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.h"
#include "support/log_capture.h"
#include "support/packets.h"

namespace {

using meru_test::tag;

struct PublicUrlCase {
  const char* name;
  const char* url;
  const char* expected;
};

class PublicUrl : public testing::TestWithParam<PublicUrlCase> {};

TEST_P(PublicUrl, HidesKeysAndPasswords) { EXPECT_EQ(MR::public_url(GetParam().url), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Urls, PublicUrl,
    testing::Values(PublicUrlCase{"Rtmp", "rtmp://host/app/key", "rtmp://host/app/***"},
                    PublicUrlCase{"KeyWithParameters", "rtmp://host/app/key?a=b", "rtmp://host/app/***"},
                    PublicUrlCase{"SlashInTheParameters", "rtmp://host/app/key?a=b/c", "rtmp://host/app/***"},
                    PublicUrlCase{"OptionsBehindASpace", "rtmp://host/app/key swfUrl=http://a/b",
                                  "rtmp://host/app/***"},
                    PublicUrlCase{"Instance", "rtmp://host:1935/app/instance/key", "rtmp://host:1935/app/instance/***"},
                    PublicUrlCase{"OverTls", "rtmps://host/app/key", "rtmps://host/app/***"},
                    PublicUrlCase{"NoKey", "rtmp://host/app/", "rtmp://host/app/"},
                    PublicUrlCase{"SlashBehindTheKey", "rtmp://host/app/key/", "rtmp://host/app/***"},
                    PublicUrlCase{"UpperCase", "RTMP://host/app/key", "RTMP://host/app/***"},
                    PublicUrlCase{"HostAlone", "rtmp://host", "rtmp://host"},
                    PublicUrlCase{"Password", "rtsp://user:a@b:c@host/path", "rtsp://user:***@host/path"},
                    PublicUrlCase{"PasswordAndKey", "rtmp://user:pass@host/app/key", "rtmp://user:***@host/app/***"},
                    PublicUrlCase{"UserAlone", "rtsp://user@host:554/path", "rtsp://user@host:554/path"},
                    PublicUrlCase{"AtInThePath", "rtsp://host:554/a@b", "rtsp://host:554/a@b"},
                    PublicUrlCase{"Rtsp", "rtsp://host/path", "rtsp://host/path"},
                    PublicUrlCase{"File", "/folder/a:b@c.mp4", "/folder/a:b@c.mp4"}, PublicUrlCase{"Empty", "", ""}),
    meru_test::CaseName());

struct IoOptionsCase {
  const char* name;
  const char* url;
  int timeout_sec;
  const char* rw_timeout;
};

class IoOptions : public testing::TestWithParam<IoOptionsCase> {};

TEST_P(IoOptions, BoundReadsAndWritesOfLiveOutputs) {
  const DictionaryPtr options = MR::io_options(GetParam().url, GetParam().timeout_sec);
  EXPECT_EQ(tag(options.get(), "rw_timeout"), GetParam().rw_timeout);
}

INSTANTIATE_TEST_SUITE_P(Outputs, IoOptions,
                         testing::Values(IoOptionsCase{"Rtmp", "rtmp://h/a/k", 3, "3000000"},
                                         IoOptionsCase{"Rtsp", "rtsp://h/p", 1, "1000000"},
                                         IoOptionsCase{"Long", "rtmp://h/a/k", 5000, "5000000000"},
                                         IoOptionsCase{"NoTimeout", "rtmp://h/a/k", 0, "unset"},
                                         IoOptionsCase{"Negative", "rtmp://h/a/k", -1, "unset"},
                                         IoOptionsCase{"File", "/a.mp4", 3, "unset"}),
                         meru_test::CaseName());

struct FormatCase {
  const char* name;
  const char* url;
  const char* format;  // "" for none
};

class FurtherFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(FurtherFormat, FollowsTheAddress) {
  const AVOutputFormat* format = MR::further_format(GetParam().url);
  EXPECT_STREQ(format != nullptr ? format->name : "", GetParam().format);
}

INSTANTIATE_TEST_SUITE_P(Urls, FurtherFormat,
                         testing::Values(FormatCase{"Rtmp", "rtmp://host/app/key", "flv"},
                                         FormatCase{"RtmpWithExtension", "rtmp://host/app/key.mp4", "flv"},
                                         FormatCase{"Rtsp", "rtsp://host/path", "rtsp"},
                                         FormatCase{"RtspWithExtension", "rtsp://host/live.mp4", "rtsp"},
                                         FormatCase{"File", "movie.mkv", "matroska"},
                                         FormatCase{"Unknown", "movie.unknown", ""}),
                         meru_test::CaseName());

TEST(FailedOutput, ShortensALongAddressSoThatTheReasonIsLegible) {
  meru_test::LogCapture log;
  const std::string url = "/" + std::string(500, 'a') + "/" + std::string(100, 'b') + ".mkv";
  MR::log_failed_output(2, url.c_str(), AVERROR(ENOSPC));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].text.find(std::string(100, 'b') + ".mkv) failed: No space left on device\""), std::string::npos);
}

TEST(OpenOutput, IsLoggedWithItsPlaceAndItsAddress) {
  meru_test::LogCapture log;
  MR::log_open_output(0, "/folder/movie.mkv");
  MR::log_open_output(4, "rtmp://host/app/key");
  EXPECT_EQ(log.count(4, "main output (/folder/movie.mkv) is open"), 1);
  EXPECT_EQ(log.count(4, "further output 4 (rtmp://host/app/***) is open"), 1);
}

TEST(FailedOutput, IsLoggedWithItsPlaceItsAddressAndTheReason) {
  meru_test::LogCapture log;
  MR::log_failed_output(0, "rtmp://host/app/key", AVERROR(ECONNREFUSED));
  MR::log_failed_output(3, "/folder/movie.mkv", AVERROR(ENOSPC));
  EXPECT_EQ(log.count(2, "main output (rtmp://host/app/***) failed: Connection refused"), 1);
  EXPECT_EQ(log.count(2, "further output 3 (/folder/movie.mkv) failed: No space left on device"), 1);
}

}  // namespace
