"""Keyed forwarding proxy that stands in front of analysis services."""
