// Intentionally empty: keeps a module without sources linkable.
