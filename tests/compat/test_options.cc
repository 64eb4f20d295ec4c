// The command-line option group "filter".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "quorvel.h"

namespace {

// Addresses, not values, because parsing replaces the pointers. The two names come first, so the
// range texts start at index 2.
char **const kSlots[] = {&arrname,    &insname,    &mjdMinStr, &mjdMaxStr, &waveMinStr,
                         &waveMaxStr, &basMinStr,  &basMaxStr, &snrMinStr, &snrMaxStr};

// One parse of a context that holds the group (plus a main group of its own,
// as a program would have).
struct Parse {
  GOptionContext *context;
  GOptionGroup *group;
  bool ok = false;
  std::string error;

  // The options act on global variables, so their results outlive this object. The list is taken
  // by value because it is extended and its characters are handed over as mutable text.
  explicit Parse(std::vector<std::string> args) {
    context = g_option_context_new(nullptr);
    group = get_oi_filter_option_group();
    g_option_context_add_group(context, group);
    // The parser treats argv[0] as the program name and does not read it as an option. The
    // insertion must come before the pointers are taken, since it moves the strings.
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    // The closing null is not counted in argc, which is taken from args instead.
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char **pargv = argv.data();
    GError *err = nullptr;
    ok = g_option_context_parse(context, &argc, &pargv, &err);
    // A failed parse is kept as ok and error for the test to examine, as some tests expect it to
    // fail.
    if (err) {
      error = err->message;
      g_error_free(err);
    }
  }
  // The context owns the group once it is added, so freeing the context releases both and group
  // must not be used afterwards.
  ~Parse() { g_option_context_free(context); }
};

class Options : public testing::Test {};

// Fields are compared one by one, since a comparison of raw memory would also see padding and the
// bytes after each name's terminator. Ranges are compared exactly, so expected values must be
// written in the field's own precision.
void expect_same_filter(const oi_filter_spec &want, const oi_filter_spec &got) {
  EXPECT_STREQ(want.arrname, got.arrname);
  EXPECT_STREQ(want.insname, got.insname);
  EXPECT_EQ(want.target_id, got.target_id);
  EXPECT_EQ(want.mjd_range[0], got.mjd_range[0]);
  EXPECT_EQ(want.mjd_range[1], got.mjd_range[1]);
  EXPECT_EQ(want.wave_range[0], got.wave_range[0]);
  EXPECT_EQ(want.wave_range[1], got.wave_range[1]);
  EXPECT_EQ(want.bas_range[0], got.bas_range[0]);
  EXPECT_EQ(want.bas_range[1], got.bas_range[1]);
  EXPECT_EQ(want.snr_range[0], got.snr_range[0]);
  EXPECT_EQ(want.snr_range[1], got.snr_range[1]);
  EXPECT_EQ(want.accept_vis, got.accept_vis);
  EXPECT_EQ(want.accept_vis2, got.accept_vis2);
  EXPECT_EQ(want.accept_t3amp, got.accept_t3amp);
  EXPECT_EQ(want.accept_t3phi, got.accept_t3phi);
  EXPECT_EQ(want.accept_flagged, got.accept_flagged);
}

oi_filter_spec defaults() {
  oi_filter_spec f;
  memset(&f, 0, sizeof f);
  init_oi_filter(&f);
  return f;
}

// The suffix DeathTest makes googletest run this before the ordinary tests. The threadsafe style
// starts the program anew for each death check, so no parse has happened in that process.
TEST(OptionsDeathTest, FilterBeforeAnyParseAborts) {
  // A fresh process: no earlier test may have parsed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(get_user_oi_filter(), "get_user_oi_filter.*doneParse");
  oi_fits in, out;
  init_oi_fits(&in);
  // The call must abort before it fills out, which is why out is neither initialised nor freed
  // here.
  EXPECT_DEATH(apply_user_oi_filter(&in, &out), "doneParse");
  free_oi_fits(&in);
}

TEST_F(Options, NoOptionsGiveTheDefaults) {
  Parse p({});
  ASSERT_TRUE(p.ok) << p.error;
  expect_same_filter(defaults(), *get_user_oi_filter());
  EXPECT_EQ(nullptr, arrname);
  EXPECT_EQ(nullptr, insname);
  // Defaults are turned into text with six decimals, wavelengths in nm. The upper wavelength is
  // the float nearest 1e-4 m, about 9.9999997474e-05, hence 99999.997474 and not 100000.
  const char *texts[] = {"0.000000", "10000000.000000", "0.000000", "99999.997474",
                         "0.000000", "10000.000000",    "0.000000", "10000000000.000000"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(texts[i], *kSlots[i + 2]) << i;
}

TEST_F(Options, OptionsFillTheFilter) {
  // Each edit names only the fields that should differ from the defaults; the rest must stay
  // untouched. Numbers are read as far as they go: 1500nm counts as 1500, and abc as 0, which
  // equals the default minimum MJD and so needs no edit.
  struct Case {
    std::vector<std::string> args;
    void (*edit)(oi_filter_spec &);
  } cases[] = {
      {{"--wave-min", "1500", "--wave-max", "2500"},
       [](oi_filter_spec &f) {
         // The option is given in nanometres and the filter holds metres as float: 1500 becomes
         // 1.5e-6f.
         f.wave_range[0] = 1.5e-6f;
         f.wave_range[1] = 2.5e-6f;
       }},
      {{"--wave-min=1500nm"}, [](oi_filter_spec &f) { f.wave_range[0] = 1.5e-6f; }},
      {{"--mjd-min", "abc", "--mjd-max", "50001.25"},
       [](oi_filter_spec &f) { f.mjd_range[1] = 50001.25; }},
      {{"--mjd-min", "-1", "--bas-min", "10", "--bas-max", "200.5"},
       [](oi_filter_spec &f) {
         // A value starting with a dash, given as a separate argument, is still taken as the
         // option's value.
         f.mjd_range[0] = -1.0;
         f.bas_range[0] = 10.0;
         f.bas_range[1] = 200.5;
       }},
      {{"--snr-min", "3", "--snr-max", "1e3"},
       [](oi_filter_spec &f) {
         f.snr_range[0] = 3.0f;
         f.snr_range[1] = 1000.0f;
       }},
      {{"--target-id", "-5"}, [](oi_filter_spec &f) { f.target_id = -5; }},
      {{"--target-id=0"}, [](oi_filter_spec &f) { f.target_id = 0; }},
      {{"--arrname", "VLTI", "--insname", "AMBER"},
       [](oi_filter_spec &f) {
         // Names are copied into the fixed fields of the filter. In the next case an insname of 80
         // characters is cut to the first 70.
         strcpy(f.arrname, "VLTI");
         strcpy(f.insname, "AMBER");
       }},
      {{"--insname", std::string(80, 'x')},
       [](oi_filter_spec &f) { strcpy(f.insname, std::string(70, 'x').c_str()); }},
      {{"--accept-vis", "0", "--accept-vis2", "2", "--accept-t3amp", "0", "--accept-t3phi",
        "-1", "--accept-flagged", "0"},
       [](oi_filter_spec &f) {
         // Integers are stored as given: 2 and -1 stay as they are and are not reduced to 1.
         f.accept_vis = 0;
         f.accept_vis2 = 2;
         f.accept_t3amp = 0;
         f.accept_t3phi = -1;
         f.accept_flagged = 0;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TearDown();
    Parse p(c.args);
    ASSERT_TRUE(p.ok) << p.error;
    oi_filter_spec want = defaults();
    c.edit(want);
    expect_same_filter(want, *get_user_oi_filter());
  }
}

TEST_F(Options, EveryParseStartsFromTheDefaults) {
  {
    Parse p({"--insname", "X", "--wave-min", "1500", "--accept-vis", "0", "--target-id", "4"});
    ASSERT_TRUE(p.ok) << p.error;
    // Checks that the first parse really changed the filter, without which the comparison with the
    // defaults below would prove little.
    EXPECT_STREQ("X", get_user_oi_filter()->insname);
  }
  TearDown();
  Parse p({});
  ASSERT_TRUE(p.ok) << p.error;
  expect_same_filter(defaults(), *get_user_oi_filter());
}

TEST_F(Options, AbandonedParseLeavesTheDefaultsUnconverted) {
  {
    Parse p({"--insname", "X", "--wave-min", "1500", "--accept-vis", "0"});
    ASSERT_TRUE(p.ok) << p.error;
  }
  TearDown();
  // The first two options are valid and come before the bad integer, so there is something to take
  // back when the parse fails.
  Parse p({"--accept-vis2", "0", "--snr-min", "5", "--target-id", "abc"});
  ASSERT_FALSE(p.ok);
  EXPECT_NE(std::string::npos, p.error.find("abc")) << p.error;
  // The pre-parse reset happened; nothing of the first parse survives, the
  // range texts were not converted, and the parser took back the integer
  // and text it had stored.
  oi_filter_spec *f = get_user_oi_filter();
  // The filter can be fetched although the last parse failed, since an earlier one finished.
  // Neither accept_vis2 0 nor the minimum SNR of 5 may show in it.
  expect_same_filter(defaults(), *f);
  EXPECT_STREQ("0.000000", snrMinStr);
  EXPECT_EQ(nullptr, insname);
}

TEST_F(Options, ApplyUserFilter) {
  oi_fits in;
  fx::build_dataset(&in); // INS_A: 1600, 1700 and 1800 nm
  {
    // The limit of 1750 nm keeps 1600 and 1700, so two channels remain. The value 2 for accept-vis
    // is non-zero and therefore accepts.
    Parse p({"--accept-vis2", "0", "--accept-vis", "2", "--wave-max", "1750"});
    ASSERT_TRUE(p.ok) << p.error;
    oi_fits out;
    apply_user_oi_filter(&in, &out);
    EXPECT_EQ(1, out.numVis);
    EXPECT_EQ(0, out.numVis2);
    EXPECT_EQ(1, out.numT3);
    ASSERT_EQ(1, out.numWavelength);
    EXPECT_EQ(2, static_cast<oi_wavelength *>(out.wavelengthList->data)->nwave);
    // The output is released on its own while the input is still in use, so the two must not share
    // tables.
    free_oi_fits(&out);
  }
  free_oi_fits(&in);
}

TEST_F(Options, HelpShowsTheGroup) {
  Parse p({});
  // Passing the group limits the help to its options. The text belongs to the caller, so it is
  // copied and then released with g_free.
  gchar *help = g_option_context_get_help(p.context, FALSE, p.group);
  std::string text = help;
  g_free(help);
  EXPECT_NE(std::string::npos, text.find("\nDataset filtering options:\n")) << text;
  struct Line {
    const char *option, *description;
  } lines[] = {
      {"--arrname=NAME", "Accept only this ARRNAME"},
      {"--insname=NAME", "Accept only this INSNAME"},
      {"--target-id=ID", "Accept only this TARGET_ID"},
      {"--mjd-min=MJD", "Minimum MJD to accept"},
      {"--mjd-max=MJD", "Maximum MJD to accept"},
      {"--wave-min=WL", "Minimum wavelength to accept /nm"},
      {"--wave-max=WL", "Maximum wavelength to accept /nm"},
      {"--bas-min=BASE", "Minimum baseline to accept /m"},
      {"--bas-max=BASE", "Maximum baseline to accept /m"},
      {"--snr-min=SNR", "Minimum SNR to accept"},
      {"--snr-max=SNR", "Maximum SNR to accept"},
      {"--accept-vis=0/1", "If non-zero, accept complex visibilities (default 1)"},
      {"--accept-vis2=0/1", "If non-zero, accept squared visibilities (default 1)"},
      {"--accept-t3amp=0/1", "If non-zero, accept triple amplitudes (default 1)"},
      {"--accept-t3phi=0/1", "If non-zero, accept closure phases (default 1)"},
      {"--accept-flagged=0/1", "If non-zero, accept records with all data flagged (default 1)"},
  };
  // Each search starts where the previous line ended, so options printed in another order would
  // not be found.
  std::size_t at = 0;
  for (const Line &l : lines) {
    // In table order, each on one line with its description.
    std::size_t pos = text.find(std::string("  ") + l.option + " ", at);
    ASSERT_NE(std::string::npos, pos) << l.option << "\n" << text;
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // The description must be the very end of the line: its last occurrence has to start exactly
    // its own length before the end.
    EXPECT_EQ(line.size() - strlen(l.description), line.rfind(l.description)) << line;
    at = end;
  }
  EXPECT_EQ(std::string::npos, text.find("-a,")); // long names only

  // Without a group this is the program's general help, where the group shows up only through its
  // own help option.
  gchar *main = g_option_context_get_help(p.context, FALSE, nullptr);
  std::string mainText = main;
  g_free(main);
  std::size_t pos = mainText.find("--help-filter");
  ASSERT_NE(std::string::npos, pos) << mainText;
  EXPECT_NE(std::string::npos,
            mainText.substr(pos, mainText.find('\n', pos) - pos)
                .find("Show help for filtering options"))
      << mainText;
}

} // namespace
