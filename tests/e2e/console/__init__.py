"""The console back end, its guest and its rows (see backend.py)."""
