#include "vilmep/command_handlers/command_dispatch.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vilmep/account/update_probe.hpp"
#include "vilmep/command_handlers/command_table.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep::command_handlers {
namespace {

using testing::Printed;
using Words = std::vector<std::string>;

class CommandDispatchTest : public testing::BackendTest {
 protected:
  // The dispatcher hands each handler the session's services record.
  CommandDispatchTest() { session_.services(); }

  // What one dispatch left behind: its return value, the printed lines and the JSON body of each
  // analytics request.
  struct Outcome {
    bool answer = false;
    std::vector<Printed> printed;
    std::vector<json::Json> analytics;
  };

  // Dispatches, lets background handlers and analytics sends finish, and reports what happened.
  Outcome dispatch(std::string command, DispatchArgs args) {
    // Both records are emptied first, so an outcome holds nothing from a sign-in or an earlier
    // dispatch in the same test.
    app_.printed.clear();
    standin().clear_requests();
    Outcome outcome;
    // Command and arguments are parameters of the coroutine, not captures: parameters are kept in
    // the coroutine's own frame and stay valid after a suspension.
    outcome.answer = run([](std::string command, DispatchArgs args) -> aio::Awaitable<bool> {
      const bool answer = dispatch_command(command, std::move(args));
      // Without this wait the lists could be read before a background handler has printed or the
      // analytics request has arrived.
      co_await testing::drain_background_tasks();
      co_return answer;
    }(std::move(command), std::move(args)));
    outcome.printed = app_.printed;
    for (const test_support::StandinRequest& r : standin().requests_for("analytics"))
      outcome.analytics.push_back(r.json());
    return outcome;
  }
};

std::string sign_in_line(const std::string& command) {
  return "\nYou must be logged in before you can run the " + command +
         " command. Log in using /login";
}

TEST_F(CommandDispatchTest, GatesRefuseInOrderAndOnlyAcceptedCommandsAreTracked) {
  const Printed unknown{"\nCommand not recognised. Type '/help' for a list of commands.", "red"};
  const Printed eol{"\n" + std::string(EOL_DEACTIVATION_MESSAGE), "red"};
  struct Case {
    std::string command;
    // nullopt stands for a command submitted without a parameter list, which is not the same as an
    // empty list.
    std::optional<Words> params;
    bool is_eol;
    bool signed_in;
    bool answer;
    std::vector<Printed> refusal;      // what a refused or unknown command prints
    std::optional<std::string> event;  // the analytics event of an accepted command
  };
  // The order of the checks shows in the first "/goal" row: end of life and signed out at once
  // gives the end-of-life line. An unknown name answers false, while a refused command still
  // answers true, because it was recognised. "/help" and "/dev-rate" run even at end of life, and
  // "/GOAL" shows that the case of a name counts.
  const std::vector<Case> cases = {
      {"/zzz", Words{}, false, true, false, {unknown}, std::nullopt},
      {"/GOAL", Words{}, false, true, false, {unknown}, std::nullopt},
      {"/thinking", Words{"max"}, false, true, false, {unknown}, std::nullopt},
      {"/goal", Words{}, true, false, true, {eol}, std::nullopt},
      {"/chat", Words{}, true, true, true, {eol}, std::nullopt},
      {"/goal",
       Words{"fix it"},
       false,
       false,
       true,
       {{sign_in_line("/goal"), "red"}},
       std::nullopt},
      {"/usage", std::nullopt, false, false, true, {{sign_in_line("/usage"), "red"}}, std::nullopt},
      {"/linting", Words{"on"}, false, false, true, {}, "vm_cmd_linting"},
      {"/help", std::nullopt, true, false, true, {}, "vm_cmd_help"},
      {"/dev-rate", Words{}, true, true, true, {}, "vm_cmd_dev_rate"},
      {"/logout", std::nullopt, false, false, true, {}, "vm_cmd_logout"},
      {"/add-funds", Words{}, false, true, true, {}, "vm_cmd_add_funds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (c.is_eol ? " eol" : "") + (c.signed_in ? " signed in" : ""));
    // Signs the user out between cases; otherwise the sign-in of one case would carry over to the
    // next.
    session().auth = AuthState{};
    if (c.signed_in) sign_in(std::chrono::hours(1));
    session().is_eol = c.is_eol;
    const Outcome outcome = dispatch(c.command, {.params = c.params});
    EXPECT_EQ(outcome.answer, c.answer);
    // A case without an event is a refused one: its output must match exactly and nothing may have
    // been sent.
    if (!c.event) {
      EXPECT_EQ(outcome.printed, c.refusal);
      EXPECT_TRUE(outcome.analytics.empty());
      continue;
    }
    // An accepted command prints lines of its own, which other tests check; here it is enough that
    // no refusal is among them.
    for (const Printed& p : outcome.printed) {
      EXPECT_NE(p.text, eol.text);
      EXPECT_EQ(p.text.find("You must be logged in"), std::string::npos);
    }
    ASSERT_EQ(outcome.analytics.size(), 1u);
    const json::Json& record = outcome.analytics[0];
    // The event name is the command without its slash and with dashes as underscores, after
    // "vm_cmd_": "/dev-rate" gives "vm_cmd_dev_rate".
    EXPECT_EQ(record["events"][0]["name"], *c.event);
    // For "/linting on" the word "on" must not appear in the record.
    EXPECT_EQ(record["events"][0]["params"], json::Json::object());  // never the parameters
    // The user's id goes along when someone is signed in; otherwise the key is absent, not null or
    // empty.
    if (c.signed_in) {
      EXPECT_EQ(record["user_id"], kUserId);
    } else {
      EXPECT_FALSE(record.contains("user_id"));
    }
  }
}

TEST_F(CommandDispatchTest, ClearEmptiesTheLog) {
  app_.print("\nearlier output");
  EXPECT_EQ(dispatch("/clear", {}).printed, std::vector<Printed>{});
  // dispatch() empties the list of printed lines itself before the command runs, so the recorded
  // call is what shows that the handler did its work.
  EXPECT_EQ(app_.calls.back().op, "clear_output");
}

TEST_F(CommandDispatchTest, HandlersReceiveTheArgumentTheirRowNames) {
  // "/add-funds" and "/auto-charge" are refused without a sign-in, and their handlers would then
  // not be reached.
  sign_in(std::chrono::hours(1));
  session().user_settings = json::Json{{"balance", {{"auto_charge", false}}}};
  struct Case {
    std::string command;
    DispatchArgs args;
    std::vector<Printed> printed;
  };
  // The inputs are chosen so that the handler's answer gives away what it received: a complaint
  // about two words needs the whole list, and "/help" naming just "/zzz" fits a single word.
  const std::vector<Case> cases = {
      // /add-funds gets the whole parameter list, and refuses two words: none is charged.
      {"/add-funds",
       {.params = Words{}},
       {{"\nPlease provide an amount.", "yellow"}, {"Usage: /add-funds <amount>", "white"}}},
      {"/add-funds",
       {.params = Words{"10", "20"}},
       {{"\nError: /add-funds takes one amount; nothing was charged.", "red"},
        {"Usage: /add-funds <amount>", "white"}}},
      // /help gets only the first word.
      {"/help", {.params = Words{"/zzz", "/goal"}}, {{"\nCommand '/zzz' not recognized.", "red"}}},
      // /dev-rate gets the whole parameter list, and refuses two words.
      {"/dev-rate", {.params = Words{"40", "50"}}, {{"\nUsage: /dev-rate [rate]", "red"}}},
      // /auto-charge gets the whole parameter list.
      {"/auto-charge",
       {.params = Words{"bogus", "1"}},
       {{"\nError: unknown sub-command 'bogus'.", "red"},
        {"Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]", "white"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(dispatch(c.command, c.args).printed, c.printed);
  }
}

// A command line saved with a stray quote would run as something else: refused, nothing saved.
TEST_F(CommandDispatchTest, AnUnclosedQuoteIsRefusedByTheCommandsThatSaveACommandLine) {
  sign_in(std::chrono::hours(1));
  const Printed refused{"\nError: A quote in the command is not closed; nothing was saved.", "red"};
  for (const char* command : {"/testing", "/building", "/linting"}) {
    SCOPED_TRACE(command);
    // The dispatcher is told by quotes_closed that splitting the line failed; the word itself
    // still carries its opening quote.
    const Outcome outcome =
        dispatch(command, {.params = Words{"set", "\"unclosed"}, .quotes_closed = false});
    // The refusal counts as handled, so the caller does not take the line for something other than
    // a command.
    EXPECT_TRUE(outcome.answer);
    EXPECT_EQ(outcome.printed, std::vector<Printed>{refused});
    // The project starts without a settings file, so its absence afterwards proves that nothing
    // was written, not even defaults.
    EXPECT_FALSE(std::filesystem::exists(session().project.project_root / ".vilmeprc"));
  }
  // Other commands take the words split at blanks, as before.
  EXPECT_NE(dispatch("/help", {.params = Words{"it's"}, .quotes_closed = false}).printed,
            std::vector<Printed>{refused});
}

// A command that reads one line, submitted with more lines, says the others were left out.
TEST_F(CommandDispatchTest, LinesAfterAOneLineCommandAreSaidToBeLeftOut) {
  sign_in(std::chrono::hours(1));
  // The lines include the command itself. Of the three after it one is blank and is not counted,
  // so the notice speaks of 2 lines.
  const Outcome outcome =
      dispatch("/dev-rate",
               {.lines = Words{"/dev-rate 5", "second line", " ", "third"}, .params = Words{"5"}});
  ASSERT_FALSE(outcome.printed.empty());
  // The notice comes before the handler's own output, and the command still runs with its first
  // line, as the last printed line shows.
  EXPECT_EQ(outcome.printed.front(),
            (Printed{"\n/dev-rate reads only its first line; the 2 lines after it were left out.",
                     "yellow"}));
  EXPECT_EQ(outcome.printed.back().text, "\nDeveloper rate set to $5/h.");
  // With one line left over the wording changes to the singular.
  const Outcome one =
      dispatch("/dev-rate", {.lines = Words{"/dev-rate 6", "x"}, .params = Words{"6"}});
  EXPECT_EQ(one.printed.front().text,
            "\n/dev-rate reads only its first line; the line after it was left out.");
  // Blank lines after it, or a plain Enter, say nothing.
  EXPECT_EQ(dispatch("/dev-rate", {.lines = Words{"/dev-rate 7", "  "}, .params = Words{"7"}})
                .printed.size(),
            1u);
}

TEST_F(CommandDispatchTest, DirectHandlersRunInsideTheDispatchBackgroundOnesAfterIt) {
  sign_in(std::chrono::hours(1));
  // Unlike dispatch(), this returns the lines printed up to the moment dispatch_command() came
  // back, and leaves the later ones in app_.printed.
  const auto printed_during = [this](std::string command) {
    app_.printed.clear();
    // The application is handed over as a parameter because the captures of a coroutine lambda
    // live in the lambda object, which the coroutine does not keep alive.
    return run([](std::string command,
                  testing::FakeTerminalApp* app) -> aio::Awaitable<std::vector<Printed>> {
      dispatch_command(command, {.params = Words{}});
      // The copy must be taken before the wait below, which lets the background handlers print.
      std::vector<Printed> during = app->printed;
      co_await testing::drain_background_tasks();
      co_return during;
    }(std::move(command), &app_));
  };
  EXPECT_EQ(printed_during("/logout"), (std::vector<Printed>{{"\nLogout successful!", "green"}}));
  EXPECT_FALSE(session().auth.user_id.has_value());
  // The logout above has really signed the user out, and "/add-funds" would be refused without a
  // new sign-in.
  sign_in(std::chrono::hours(1));
  // Nothing is printed during the dispatch itself; the handler's line appears once the background
  // tasks have run.
  EXPECT_EQ(printed_during("/add-funds"), std::vector<Printed>{});
  EXPECT_EQ(app_.printed.at(0), (Printed{"\nPlease provide an amount.", "yellow"}));
}

TEST(CommandTable, EveryValidCommandHasAHandlerRunAsItsRowSays) {
  using A = HandlerArg;
  struct Row {
    std::string_view command;
    A arg;
    bool background;
  };
  // "background" marks handlers that run as a task of their own after the dispatch; the others
  // finish inside it. Aliases have rows of their own, as "/quit" and "/exit" do.
  const Row rows[] = {
      {"/init", A::kNone, true},
      {"/reindex", A::kNone, true},
      {"/quit", A::kNone, false},
      {"/exit", A::kNone, false},
      {"/help", A::kFirstWord, false},
      {"/mcp", A::kParams, true},
      {"/login", A::kLines, true},
      {"/logout", A::kNone, false},
      {"/usage", A::kNone, true},
      {"/feedback", A::kNone, true},
      {"/payment-details", A::kNone, true},
      {"/add-funds", A::kParams, true},
      {"/chat", A::kParams, true},
      {"/clear", A::kNone, false},
      {"/goal", A::kParams, true},
      {"/epic", A::kParams, true},
      {"/load-goals", A::kParams, true},
      {"/auto-charge", A::kParams, false},
      {"/dev-rate", A::kParams, false},
      {"/auto-commit", A::kParams, false},
      {"/linting", A::kParams, false},
      {"/logging", A::kParams, false},
      {"/testing", A::kParams, false},
      {"/building", A::kParams, false},
      {"/upgrade", A::kNone, true},
  };
  // Each row is checked to be a valid command, so with distinct rows the equal size means that no
  // valid command is missing here. A new command needs a new row.
  ASSERT_EQ(std::size(rows), VALID_COMMANDS.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.command));
    EXPECT_TRUE(is_valid_command(row.command));
    // This holds for "/login" as well, although its row takes the submitted lines.
    EXPECT_TRUE(is_single_line_command(row.command));
    const CommandHandler* handler = find_command_handler(row.command);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->arg, row.arg);
    // Together with the next check this demands that exactly one of the two function pointers is
    // set, the one that matches the row.
    EXPECT_EQ(handler->background != nullptr, row.background);
    EXPECT_EQ(handler->direct != nullptr, !row.background);
  }
  // "/thinking" has subcommand words in the chat's own map, but it is no command of this table.
  EXPECT_EQ(find_command_handler("/thinking"), nullptr);
}

TEST(CommandTable, HandlerInputTakesWhatTheRowNames) {
  // Lines and parameters share no text, so a result shows which of the two it was taken from.
  const std::optional<Words> lines = Words{"/login", "code 123"};
  const std::optional<Words> params = Words{"goal", "extra"};
  struct Case {
    HandlerArg arg;
    std::optional<Words> lines, params;
    HandlerInput expected;
  };
  // The expected fields are, in order, a list of words, a single word and the first typed line. An
  // empty and an absent list both give no first word, so the handler need not tell them apart.
  // With kParams the typed line is passed on even when there are no parameters.
  const Case cases[] = {
      {HandlerArg::kNone, lines, params, {}},
      {HandlerArg::kFirstWord, lines, params, {std::nullopt, "goal"}},
      {HandlerArg::kFirstWord, lines, Words{}, {}},
      {HandlerArg::kFirstWord, lines, std::nullopt, {}},
      // The first line as typed goes with the words: a typed command keeps its quotes.
      {HandlerArg::kParams, lines, params, {params, std::nullopt, "/login"}},
      {HandlerArg::kParams, std::nullopt, params, {params, std::nullopt}},
      {HandlerArg::kParams, lines, std::nullopt, {std::nullopt, std::nullopt, "/login"}},
      {HandlerArg::kLines, lines, params, {lines, std::nullopt}},
      {HandlerArg::kLines, std::nullopt, params, {}},  // Enter passes no lines
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handler_input(c.arg, c.lines, c.params), c.expected) << static_cast<int>(c.arg);
  }
}

TEST(CommandTable, LoginGateAndSubcommandTables) {
  // The count catches a command that gains or loses the login rule without being named in the list
  // below.
  EXPECT_EQ(std::count_if(VALID_COMMANDS.begin(), VALID_COMMANDS.end(), is_login_required), 11);
  for (std::string_view free :
       {"/quit", "/help", "/login", "/logout", "/mcp", "/upgrade", "/linting", "/dev-rate"}) {
    EXPECT_FALSE(is_login_required(free)) << free;
  }
  // A name must match exactly, with its slash and in lower case: "goal" and "/GOAL" both fail
  // although "/goal" is valid.
  for (std::string_view unknown : {"/thinking", "/GOAL", "/zzz", "goal"}) {
    EXPECT_FALSE(is_valid_command(unknown)) << unknown;
    EXPECT_FALSE(is_single_line_command(unknown)) << unknown;
  }
  // Copies the span into a vector, since a span has no comparison of its own.
  const auto words = [](std::span<const SubcommandRow> map, std::string_view command) {
    const auto span = subcommand_words(map, command);
    return std::vector<std::string_view>(span.begin(), span.end());
  };
  EXPECT_EQ(words(SUBCOMMAND_MAP, "/linting"),
            (std::vector<std::string_view>{"on", "off", "set", "clear", "status"}));
  EXPECT_EQ(words(SUBCOMMAND_MAP, "/mcp"), (std::vector<std::string_view>{"list", "reload"}));
  // A command without subcommands gives an empty list, not an error.
  EXPECT_TRUE(words(SUBCOMMAND_MAP, "/help").empty());
  EXPECT_EQ(words(CHAT_SUBCOMMAND_MAP, "/thinking"),
            (std::vector<std::string_view>{"more", "fast", "max", "default"}));
}

TEST(CommandTable, ViewsDerivedFromTheRecordsKeepTheirContentsAndOrder) {
  // The order counts here as well as the contents, so a record moved to another place fails the
  // test.
  EXPECT_EQ(std::vector<std::string_view>(VALID_COMMANDS.begin(), VALID_COMMANDS.end()),
            (std::vector<std::string_view>{"/init",      "/reindex",     "/quit",
                                           "/exit",      "/help",        "/login",
                                           "/usage",     "/feedback",    "/payment-details",
                                           "/add-funds", "/logout",      "/goal",
                                           "/epic",      "/load-goals",  "/auto-charge",
                                           "/dev-rate",  "/auto-commit", "/chat",
                                           "/clear",     "/linting",     "/logging",
                                           "/testing",   "/building",    "/upgrade",
                                           "/mcp"}));
  std::vector<std::string_view> gated;
  // copy_if keeps the order of VALID_COMMANDS, so the expected list follows that order too; its 11
  // names agree with the count in the test above.
  std::copy_if(VALID_COMMANDS.begin(), VALID_COMMANDS.end(), std::back_inserter(gated),
               is_login_required);
  EXPECT_EQ(gated, (std::vector<std::string_view>{
                       "/init", "/reindex", "/usage", "/feedback", "/payment-details", "/add-funds",
                       "/goal", "/epic", "/load-goals", "/auto-charge", "/chat"}));
  // Collecting the rows in a map leaves the order of the rows open, while the order of the words
  // within a row is still compared.
  std::map<std::string_view, std::vector<std::string_view>> rows;
  for (const SubcommandRow& row : SUBCOMMAND_MAP)
    rows[row.command].assign(row.words.begin(), row.words.end());
  const std::vector<std::string_view> on_off{"on", "off", "status"};
  const std::vector<std::string_view> settings{"on", "off", "set", "clear", "status"};
  // Comparing whole maps also finds a row too many, which looking up single commands would miss.
  EXPECT_EQ(rows, (std::map<std::string_view, std::vector<std::string_view>>{
                      {"/auto-charge", on_off},
                      {"/auto-commit", on_off},
                      {"/building", settings},
                      {"/linting", settings},
                      {"/testing", settings},
                      {"/logging", on_off},
                      {"/goal", {"continue"}},
                      {"/chat", {"continue"}},
                      {"/mcp", {"list", "reload"}},
                  }));
}

TEST(CommandTable, UsageLinesComeFromTheRecords) {
  // A command without arguments gives just its name after "Usage: ", with no blank at the end.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/epic", "Usage: /epic"},
      {"/dev-rate", "Usage: /dev-rate [rate]"},
      {"/testing", "Usage: /testing <on|off|set|clear|status> [\"test command\"]"},
      // Where the usage line spells the arguments differently from the help row.
      {"/auto-charge", "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]"},
      {"/logging", "Usage: /logging [on|off|status]"},
      {"/load-goals", "Usage: /load-goals <filename-or-path>"},
  };
  for (const auto& [command, usage] : cases)
    EXPECT_EQ(command_usage(command), usage) << command;
  // A name without a record throws instead of giving an empty line, so callers must pass a command
  // that exists.
  EXPECT_THROW(command_usage("/thinking"), std::out_of_range);
}

}  // namespace
}  // namespace vilmep::command_handlers
