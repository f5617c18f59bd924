"""The Lirra speech model: reference network, quantiser and archive."""
