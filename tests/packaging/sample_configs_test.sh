#!/bin/sh
# The sample monitoring configurations in packaging/ are what the tools themselves
# accept: Prometheus's scrape configuration with its alerting rules (promtool) and the
# Alertmanager route (amtool). Exit 77 (skipped) when a tool is missing.
set -eu
packaging=$1
for tool in promtool amtool; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 77; }
done
promtool check config "$packaging/prometheus.yml"
promtool check rules "$packaging/prometheus-rules.yml"
amtool check-config "$packaging/alertmanager-route.yml"
