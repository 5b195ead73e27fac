from brenmoor.cli import main as orrel_main
