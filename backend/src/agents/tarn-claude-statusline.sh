#!/bin/sh
# Claude Code status-line command: hands Tarn what Claude Code gives the status line (its plan's
# 5-hour and 7-day rate-limit windows), then prints a short status line of its own.
# Install: see the README section "Coding-agent usage". Needs curl; never blocks Claude Code for
# more than a second, and prints the status line even when Tarn is not running.
dir="${TARN_STATUSLINE_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/dev.tarnmonitor.desktop/agent-statusline}"
input=$(cat)
if [ -r "$dir/header" ] && [ -r "$dir/endpoint" ]; then
  url=$(cat "$dir/endpoint")
  printf '%s' "$input" | curl -s -o /dev/null --max-time 1 -X POST \
    -H "Content-Type: application/json" -H @"$dir/header" \
    -H "X-Tarn-Statusline-Version: 1" --data-binary @- "$url" 2>/dev/null || true
fi
if command -v jq >/dev/null 2>&1; then
  printf '%s' "$input" | jq -r 'def pct(w): if w.used_percentage then "\(w.used_percentage | round)%" else "--" end;
    "\(.model.display_name // "Claude") · 5h \(pct(.rate_limits.five_hour // {})) · 7d \(pct(.rate_limits.seven_day // {}))"' 2>/dev/null || echo "Claude"
else
  echo "Claude"
fi
