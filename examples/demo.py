"""A short tour of vorl_daveda: what each road does, printed as it happens."""

import vorl_daveda as hg


def section(title):
    print(f"\n== {title} ==")


def actions():
    section("Actions and their hashes")
    for action in (
        hg.Action.delete_file("a"),
        hg.Action.read_file("/etc/passwd"),
        hg.Action.write_file("notes.txt", b"hello"),
        hg.Action.execute_command("ls -la"),
    ):
        print(f"{action!r:50} {action.action_hash()}")


def main():
    print(f"vorl_daveda {hg.__version__}")
    actions()


if __name__ == "__main__":
    main()
