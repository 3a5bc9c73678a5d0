// The desktop pet's page commands (bodies in app/island/desktop*.cpp). Before the pet's record
// exists (no window shell) they answer as mode "off" does.
#include <boost/asio/post.hpp>

#include "app/shell/command_args.h"
#include "app/commands/commands.h"
#include "app/shell/dispatcher.h"
#include "app/foundation/runtime.h"
#include "app/island/desktop.h"
#include "app/island/desktop_flights.h"
#include "app/island/desktop_hold.h"

void register_desktop_commands(Dispatcher& d) {
  // Asked by the island's page while it starts, possibly before the setup has made the pet: the
  // answer waits for it.
  d.register_command("desktop_mochi_info", [](Command& c) {
    when_desktop_pet_known([reply = c.reply](std::shared_ptr<Desktop> pet) {
      reply.ok(desktop_mochi_info(pet ? pet->mode : DesktopPetMode::off));
    });
  });
  d.register_command("desktop_mochi_set_asleep", [](Command& c) {
    if (auto pet = desktop_pet()) desktop_mochi_set_asleep(*pet, c.args.boolean("asleep"));
    c.reply.ok();
  });
  // A flight waits up to half a second for its thread: the wait goes to the blocking-task pool, so
  // the runtime's few threads keep answering other commands, which may cut the flight meanwhile.
  d.register_command("desktop_mochi_fly_out", [](Command& c) {
    const bool anywhere = c.args.optional_boolean("anywhere").value_or(false);
    boost::asio::post(c.dispatcher->runtime().blocking(), [reply = c.reply, anywhere] {
      auto pet = desktop_pet();
      reply.ok(pet ? desktop_mochi_fly_out(pet, anywhere) : false);
    });
  });
  d.register_command("desktop_mochi_pick_up", [](Command& c) {
    auto pet = desktop_pet();
    c.reply.ok(pet ? desktop_mochi_pick_up(*pet, c.args.number("x"), c.args.number("y")) : false);
  });
  d.register_command("desktop_mochi_carry", [](Command& c) {
    if (auto pet = desktop_pet()) desktop_mochi_carry(*pet, c.args.number("x"), c.args.number("y"));
    c.reply.ok();
  });
  d.register_command("desktop_mochi_drag_begin", [](Command& c) {
    auto pet = desktop_pet();
    c.reply.ok(pet ? desktop_mochi_drag_begin(*pet) : Json(nullptr));
  });
  d.register_command("desktop_mochi_drag_move", [](Command& c) {
    if (auto pet = desktop_pet()) desktop_mochi_drag_move(*pet, c.args.number("x"), c.args.number("y"));
    c.reply.ok();
  });
  // The two ends of a hold answer once the drop, with its snap flight, is over.
  d.register_command("desktop_mochi_carry_end", [](Command& c) {
    const double x = c.args.number("x"), y = c.args.number("y");
    boost::asio::post(c.dispatcher->runtime().blocking(), [reply = c.reply, x, y] {
      if (auto pet = desktop_pet()) desktop_mochi_carry_end(pet, x, y);
      reply.ok();
    });
  });
  d.register_command("desktop_mochi_drag_end", [](Command& c) {
    const double x = c.args.number("x"), y = c.args.number("y");
    boost::asio::post(c.dispatcher->runtime().blocking(), [reply = c.reply, x, y] {
      if (auto pet = desktop_pet()) desktop_mochi_drag_end(pet, x, y);
      reply.ok();
    });
  });
  d.register_command("desktop_mochi_fly_home", [](Command& c) {
    const bool forget = c.args.boolean("forget");
    boost::asio::post(c.dispatcher->runtime().blocking(), [reply = c.reply, forget] {
      auto pet = desktop_pet();
      reply.ok(pet ? desktop_mochi_fly_home(pet, forget) : true);
    });
  });
}
