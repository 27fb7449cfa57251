// Account operations awaited from tasks on a real Qt loop, against the fake portal over TLS.
#include "clients/linux/App/account/account_tasks.hpp"

#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "clients/linux/App/account/account_api.hpp"
#include "clients/linux/App/tasks/testing/testing.hpp"
#include "tests/portal/fake_portal.hpp"
#include "tests/support/temp_dir.hpp"

namespace nv::app {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tasks::Async;
using tasks::spawn;
using tasks::Task;
using tasks::testing::finish;
using tasks::testing::runFor;
using tasks::testing::runUntil;
using C = AccountIssue::Case;

// The balance of an account, awaited the way the controller does.
Async<SiteAccount> balance(std::shared_ptr<AccountAPI> api, std::string token) {
  // The factory holds its own copies of the client and the token. After a cancellation this
  // coroutine can end while the operation is still running on the I/O thread, so nothing there may
  // point back into its frame.
  auto call = accountCall([api, token](ContextPtr ctx) { return api->account(std::move(ctx), token); });
  SiteAccount a = co_await call;
  co_return a;
}

// The certificates are shared by the suite, but each test gets a new portal, so queued replies and
// the request history start out empty.
class AccountTasks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir dir("nv-account-tasks");
    pki_ = new testing::CertificateFiles(
        testing::CertificateFiles::make(dir.path.string(), {"portal.test", "127.0.0.1"}));
  }
  static void TearDownTestSuite() {
    delete pki_;
  }
  void SetUp() override {
    portal = std::make_unique<testing::FakePortal>(*pki_);
    portal->addUser({7, "anna@example.ru", std::nullopt, 1500, std::nullopt});
    api = portal->client();
    token = portal->tokenFor(7);
  }

  static testing::CertificateFiles* pki_;
  // Declared before the client, so that the fixture lets go of its client first and of the portal
  // after it.
  std::unique_ptr<testing::FakePortal> portal;
  std::shared_ptr<AccountAPI> api;
  std::string token;
};
testing::CertificateFiles* AccountTasks::pki_;

TEST_F(AccountTasks, ResultsAndErrorsComeBackUnchangedOnTheLoop) {
  // The loop runs on the thread of the test, so this is the thread the task must come back to
  // after the operation has run elsewhere.
  const auto loop = std::this_thread::get_id();
  // A coroutine lambda reads its captures through the lambda object, not from copies in its frame.
  // Keeping it in a named local lets it outlive the task, which finish() waits for.
  auto body = [&]() -> Async<SiteAccount> {
    auto call = accountCall([api = api, token = token](ContextPtr ctx) { return api->account(std::move(ctx), token); });
    SiteAccount a = co_await call;
    EXPECT_EQ(std::this_thread::get_id(), loop);
    auto out = accountCall([api = api, token = token](ContextPtr ctx) { return api->logout(std::move(ctx), token); });
    co_await out;
    co_return a;
  };
  EXPECT_EQ(finish(spawn(body())), (SiteAccount{7, "anna@example.ru", 1500}));
  // The last request being the logout shows that the second call was sent after the first had
  // answered.
  EXPECT_EQ(portal->requests().back().path, "/auth/logout");

  // What the operation throws arrives as it was thrown.
  portal->queue("GET", "/auth/me", {testing::portalError(503, "busy", "120")});
  try {
    finish(spawn(balance(api, token)));
    ADD_FAILURE() << "no error";
  } catch (const AccountIssue& e) {
    EXPECT_EQ(e.kind(), C::http);
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.portalCode(), "busy");
    EXPECT_TRUE(e.retryDate());
  }
  // A new client is used so that nothing the first one may keep after the 503 can bear on this
  // reply.
  auto fresh = portal->client();
  // The user number comes as text here, which the account record refuses to convert.
  portal->queue("GET", "/auth/me", {testing::json(200, R"({"main_user_id":"7","balance":1})")});
  EXPECT_THROW(finish(spawn(balance(fresh, portal->tokenFor(7)))), DecodeError);
  // No request is involved: the exception starts inside the operation. The co_return that is never
  // reached makes the inner lambda a coroutine; without it the factory would throw when called,
  // not when awaited.
  auto own = [](bool cancelled) -> Async<int> {
    auto call = accountCall([cancelled](ContextPtr) -> asio::awaitable<int> {
      if (cancelled) throw Cancelled();
      throw std::out_of_range("own");
      co_return 0;
    });
    int v = co_await call;
    co_return v;
  };
  // Nobody cancels this task. A Cancelled thrown by the operation itself travels the same way as
  // any other exception.
  EXPECT_THROW(finish(spawn(own(true))), Cancelled);
  EXPECT_THROW(finish(spawn(own(false))), std::out_of_range);
}

// A reply held back and a body trickling in: cancelling the task ends it at once with
// Cancelled, and the portal sees the client go away.
TEST_F(AccountTasks, CancellingTheTaskAbandonsTheRequest) {
  testing::PortalReply slow = testing::json(200, R"({"main_user_id":7,"balance":1500})");
  slow.trickle = 200ms;
  for (const auto& reply : {testing::held(), slow}) {
    SCOPED_TRACE(reply.hold ? "held" : "trickling");
    portal->queue("GET", "/auth/me", {reply});
    auto task = spawn(balance(api, token));
    // The request has to be at the portal before the cancel, otherwise the loop would only test
    // the early case further down.
    ASSERT_TRUE(runUntil([&] { return portal->inFlight("GET", "/auth/me") == 1; }));
    runFor(300ms);
    task.cancel();
    // The held reply is not released, so ending within two seconds can only come from the
    // cancellation.
    EXPECT_THROW(finish(task, 2s), Cancelled);
    // The task is resumed before the operation has ended on the I/O thread, so the portal may
    // notice the closed connection a little later and has to be polled.
    EXPECT_TRUE(runUntil([&] { return portal->requests().back().abandoned; }));
    EXPECT_EQ(portal->inFlight("GET", "/auth/me"), 0u);
  }

  // Cancelled before it gets there: nothing is sent.
  size_t sent = portal->requests().size();
  // The loop gets no turn between spawn and cancel, so the cancellation is in place before the
  // call could reach co_spawn.
  auto early = spawn(balance(api, token));
  early.cancel();
  EXPECT_THROW(finish(early), Cancelled);
  // Gives a stray request time to arrive before the counts are compared.
  runFor(100ms);
  EXPECT_EQ(portal->requests().size(), sent);
}

// Many calls at once on one I/O thread, each with its own account and a random delay; some
// are cancelled at random moments and get either their value or Cancelled.
TEST_F(AccountTasks, ManyConcurrentCalls) {
  constexpr int kCalls = 48;
  // The fixed seed repeats the same delays in each run. This thread draws from the generator until
  // the canceller starts and that thread alone afterwards, so it needs no lock.
  std::mt19937 rng(12345);
  std::vector<std::string> tokens;
  std::vector<testing::PortalReply> replies;
  for (int i = 0; i < kCalls; ++i) {
    // The balance identifies the call: number 7 asks as user 107 and must get 70, so an answer
    // delivered to the wrong task shows up.
    portal->addUser({100 + i, std::nullopt, std::nullopt, 10 * i, std::nullopt});
    tokens.push_back(portal->tokenFor(100 + i));
    replies.push_back(testing::own(std::chrono::milliseconds(rng() % 60)));
  }
  portal->queue("GET", "/auth/me", replies);
  std::vector<Task<SiteAccount>> tasks;
  // All tasks are in the vector before the canceller starts, so it does not grow while the other
  // thread indexes it.
  for (int i = 0; i < kCalls; ++i) tasks.push_back(spawn(balance(api, tokens[i])));
  std::atomic<bool> stop{false};
  // Cancels numbers 0, 3, 6 up to 45, sixteen in all, from a thread that is not the loop's, with
  // pauses of 0 to 19 ms.
  std::thread canceller([&] {
    for (int i = 0; i < kCalls; i += 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      tasks[i].cancel();
    }
    // Set after the last cancel, so the wait below cannot end while cancellations are still to
    // come.
    stop = true;
  });
  ASSERT_TRUE(runUntil([&] {
    return stop && std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.done(); });
  }, 30s));
  canceller.join();
  int cancelled = 0;
  for (int i = 0; i < kCalls; ++i) {
    // A cancel that arrives after the outcome was settled changes nothing, so even a cancelled
    // task may hold its value. That is why the number of cancelled tasks is recorded and not
    // asserted.
    try {
      EXPECT_EQ(finish(tasks[i]).balance, 10 * i);
    } catch (const Cancelled&) {
      EXPECT_EQ(i % 3, 0) << "only the cancelled ones";
      ++cancelled;
    }
  }
  // Proves that requests really overlapped; calls run one after another would pass all the checks
  // above.
  EXPECT_GT(portal->maxInFlight("GET", "/auth/me"), 1u);
  EXPECT_TRUE(runUntil([&] { return portal->inFlight("GET", "/auth/me") == 0; }));
  RecordProperty("cancelled", cancelled);
}

// An object whose task awaits a call and that goes away meanwhile: the task finds it gone and
// touches nothing; what the call captured is let go on the I/O thread once the call ends.
struct Owner : std::enable_shared_from_this<Owner> {
  std::shared_ptr<AccountAPI> api;
  bool cancelOnDestroy = false;
  Task<void> task;
  std::optional<SiteAccount> seen;

  // The task handle is a member, so the destructor can still reach the task. With the flag off,
  // the task runs on without its owner.
  ~Owner() {
    if (cancelOnDestroy) task.cancel();
  }
  Async<void> refresh(std::string token) {
    // Taken before the first suspension, while the owner is known to be alive. After the await,
    // this may be dangling, so the members are reached only through the locked pointer.
    std::weak_ptr<Owner> weak = weak_from_this();
    auto call = accountCall([api = api, token](ContextPtr ctx) { return api->account(std::move(ctx), token); });
    SiteAccount a = co_await call;
    auto self = weak.lock();
    if (!self) co_return;
    self->seen = a;
  }
};

TEST_F(AccountTasks, TheOwnerGone) {
  for (bool cancels : {false, true}) {
    SCOPED_TRACE(cancels ? "cancels its task" : "leaves its task");
    portal->queue("GET", "/auth/me", {testing::held()});
    // It has to be made as a shared_ptr: otherwise weak_from_this() gives an empty pointer and the
    // task would find its owner gone every time.
    auto owner = std::make_shared<Owner>();
    owner->api = portal->client();
    owner->cancelOnDestroy = cancels;
    // The owner has a client of its own and not the fixture's, so expired() tells when the owner
    // and the call have both let it go.
    std::weak_ptr<AccountAPI> client = owner->api;
    owner->task = spawn(owner->refresh(token));
    // A second handle, since the one in the owner goes away with it.
    auto task = owner->task;
    ASSERT_TRUE(runUntil([&] { return portal->held("GET", "/auth/me") == 1; }));
    owner.reset();
    if (cancels) {
      EXPECT_THROW(finish(task, 2s), Cancelled);
      EXPECT_TRUE(runUntil([&] { return portal->requests().back().abandoned; }));
    } else {
      runFor(50ms);
      // Losing the owner does not end the task; it still waits for the held reply until the portal
      // releases it.
      EXPECT_FALSE(task.done());
      portal->releaseAll("GET", "/auth/me");
      finish(task);
    }
    // Polled because the captured client is released on the I/O thread, which can be later than
    // the moment the task finishes.
    EXPECT_TRUE(runUntil([&] { return client.expired(); })) << "the call keeps its client until it ends";
  }
}

}  // namespace
}  // namespace nv::app
