"""The tour of vorl_daveda's roads; the same as `vorl-daveda demo`."""

from vorl_daveda.demo import main

if __name__ == "__main__":
    main()
