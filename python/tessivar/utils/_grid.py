"""Panel-grid arithmetic shared by the figure builders."""


def grid_rows(n, cols):
    """Rows of ``cols`` panels that hold ``n`` panels: the ceiling of n / cols."""
    return n // cols + (1 if n % cols else 0)


def rows_of_three(n):
    """``(row, col)`` of the usual grid: up to three panels per row."""
    return grid_rows(n, 3), min(n, 3)


def require_panels(n, what):
    """Refuses an empty input up front, where the plotting library would fail on a grid of
    zero rows with an error about its own internals."""
    if n == 0:
        raise ValueError(f"{what} is empty: there is no qubit to draw")
