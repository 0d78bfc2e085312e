#pragma once
// "/notifications/*": status, dispatch, test sends and receipts, sender secrets, Telegram chat
// id detection and web push subscriptions.
#include "alerts/notification_center.hpp"
#include "http/route_table.hpp"

namespace tarn::backend::alerts {

void add_notification_routes(RouteTable& routes, NotificationCenter& center);

}  // namespace tarn::backend::alerts
