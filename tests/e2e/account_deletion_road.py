"""The account road's last stretch: the viewer deletes its account from the account panel, but the deletion's
answer is lost on its way back (the local service drops the request), so the panel reports the deletion as
pending. The viewer is closed and started again: before anything else it shows the clean-up gate, which asks to
confirm the deletion's status, and there the person re-confirms the deletion through both questions (this
desktop has no authentication agent, so the second one says the system cannot confirm the user). The account
goes, and the viewer starts over at the role question, which says that the account was deleted."""

import subprocess
import time

import accessibility

STEP_TIMEOUT = 60  # seconds, as every step of the road
DELETION_PATH = "/v1/control-plane/accounts/self/deletion"
PENDING_MESSAGE = ("Account deletion is still pending or its local cleanup needs attention. Quillfence keeps the "
                   "request for safe retry and does not assume the account is active.")
UNCERTAIN_TITLE = "Deletion status needs confirmation"
UNDERSTOOD = "I understand this deletes the account and app-owned local data."
DELETED_TITLE = "Account deleted"
DELETED_TEXT = ("Your account was permanently deleted, and its keys, settings and recordings were erased from this "
                "installation.")


def _toggle(node):
    """Ticks a check box through its own action, as assistive technology does."""
    node.act(("Toggle", "toggle", "Press", "press", "click"), "toggle")


def _confirm_permanent_deletion(run, step, box):
    """Both questions of a permanent deletion, from the first one's understanding box: the typed confirmation,
    then the one the desktop asks for because it cannot confirm the user itself."""
    viewer = run.apps["viewer"]
    if not box.checked():
        _toggle(box)
    run.expect("viewer", "the DELETE field", role="text", name="Type DELETE to confirm").set_text("DELETE")
    delete = viewer.wait_for_enabled(STEP_TIMEOUT, role="push button", name="Delete permanently")
    if delete is None:
        run.fail("viewer", "the deletion question offers no enabled Delete permanently")
    run.screenshot(step + "-question")
    delete.press()
    run.expect("viewer", "the question for a device that cannot confirm its user", role="push button",
               name="Continue deletion").press()


def delete_account_after_interruption(run):
    """Deletes the viewer's account from the clean-up gate after a deletion whose answer was lost."""
    run.instances.arm_service_fault("dropBeforeCommit", DELETION_PATH)
    run.expect("viewer", "the account control", role="push button",
               name=("Open account and Space", "Private space", "Lake house")).press()
    # The panel draws itself anew as its loads come in, so the entry may be replaced as it is pressed.
    box = run.press_until_shown("viewer", "the deletion entry", {"role": "push button",
                                "name": "Delete account permanently"}, "the deletion's understanding box",
                                {"role": "check box", "name": UNDERSTOOD})
    _confirm_permanent_deletion(run, "interrupted-deletion", box)
    run.expect("viewer", "the pending deletion", role="label", name=PENDING_MESSAGE)
    run.screenshot("deletion-pending")
    # The person closes the application's window with the panel still open over it: the application ends
    # all the same. The next start settles the deletion before anything else: the gate asks for the person.
    run.instances.display.ask_to_close(run.window("viewer"))
    try:
        run.instances.apps["viewer"].wait(timeout=STEP_TIMEOUT)
    except subprocess.TimeoutExpired:
        run.fail("viewer", "the viewer did not end when its window was closed with the account panel open")
    status = run.instances.close_app("viewer", STEP_TIMEOUT)
    del run.apps["viewer"]
    if status != 0:
        raise AssertionError("the viewer ended with status %s when closed with a deletion pending\n%s" %
                             (status, run.instances.printed("viewer")))
    process = run.instances.restart_app("viewer")
    viewer = accessibility.Application(process.pid, "viewer")
    run.apps["viewer"] = viewer
    viewer.find_root(STEP_TIMEOUT)
    run.expect("viewer", "the clean-up gate", role="label", name=UNCERTAIN_TITLE)
    run.instances.display.place(run.window("viewer"), 0, 0)
    run.screenshot("cleanup-gate")
    box = run.press_until_shown("viewer", "the clean-up gate's Re-confirm deletion", {"role": "push button",
                                "name": "Re-confirm deletion"}, "the deletion's understanding box",
                                {"role": "check box", "name": UNDERSTOOD})
    _confirm_permanent_deletion(run, "reconfirmed-deletion", box)
    started = time.monotonic()
    run.expect("viewer", "the role question of a fresh start", role="label", name="How will you use this device?")
    run.timings["reconfirmed_deletion_to_role_screen_s"] = round(time.monotonic() - started, 3)
    # The question says what became of the account before the person chooses again.
    run.expect("viewer", "the word that the account was deleted", role="label", name=DELETED_TITLE)
    run.expect("viewer", "the word that its data was erased", role="label", name=DELETED_TEXT)
    run.screenshot("account-deleted")
