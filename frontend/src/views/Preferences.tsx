// The preferences page: the server connections and the theme.
import { useState } from 'react';
import { useAppDispatch, useAppSelector, useServices } from './hooks';
import { selectGui, selectSelectedServerRoles, selectServerList } from '../state/selectors';
import { addServer, editServer, removeServer, removeServerSecrets } from '../state/serverList';
import { setTheme, showErrorMessage } from '../state/gui';
import { persistState } from '../state/app';
import { clearMigration } from '../state/migration/common';
import { matchingStarted } from '../state/migration/settings';
import { clearDestinationData, clearSourceData } from '../state/rawData';
import { checkLogin } from '../bridge/commands';
import { errorText } from '../bridge/bridge';
import {
  describeMissing,
  entryName,
  missingServerFields,
  portTextProblem,
  serverTitle,
  type ServerEntry,
  type ServerFields,
} from '../state/serverTypes';
import { Confirmation, NotificationContainer, showConfirmation, useNotificationArea, type NotificationArea } from './notifications';
import { useErrorNotifications, usePasswordsNotice } from './pageMessages';
import { emptyForm, fieldsOf, formOf, ServerInputs, type ServerForm } from './ServerInputs';

const AREA = 'preferences';

/** The connection test of a form without a password: no login is tried. */
export const passwordMissingTestText = (fields: ServerFields) =>
  `The connection to ${serverTitle(fields)} was not tested: the password is missing.`;

function Spinner() {
  return <i className="fa fa-spinner fa-spin spinner" aria-label="connecting" />;
}

/** Check the form and test the connection; the failure text goes to the page. */
function useConnectionTest() {
  const dispatch = useAppDispatch();
  const services = useServices();
  return async (form: ServerForm): Promise<boolean> => {
    const badPort = portTextProblem(form.port) ?? portTextProblem(form.proxyPort, 'proxy port');
    if (badPort !== null) {
      dispatch(showErrorMessage(badPort));
      return false;
    }
    const fields = fieldsOf(form);
    const missing = missingServerFields(fields);
    if (missing.length > 0) {
      // The port as the user typed it: a number of many digits would read as "1e+23".
      dispatch(showErrorMessage(describeMissing(missing, form.port.trim())));
      return false;
    }
    if (!fields.password) {
      dispatch(showErrorMessage(passwordMissingTestText(fields)));
      return false;
    }
    try {
      await checkLogin(services.bridge, fields);
      return true;
    } catch (failure) {
      dispatch(showErrorMessage(`The connection to ${serverTitle(fields)} failed: ${errorText(failure) || 'Unknown Error'}`));
      return false;
    }
  };
}

function AddServerForm() {
  const dispatch = useAppDispatch();
  const test = useConnectionTest();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<ServerForm>(emptyForm);
  const [connecting, setConnecting] = useState(false);

  const reset = () => {
    setOpen(false);
    setForm(emptyForm());
    setConnecting(false);
  };
  const submit = async () => {
    const fields = fieldsOf(form);
    setConnecting(true);
    if (!(await test(form))) {
      setConnecting(false);
      return;
    }
    if (dispatch(addServer(fields))) {
      void dispatch(persistState());
      reset();
    } else {
      setConnecting(false);
    }
  };

  if (!open) {
    return (
      <button type="button" className="btn" onClick={() => setOpen(true)}>
        <i className="fa fa-plus" aria-hidden /> Add TEV Storage
      </button>
    );
  }
  return (
    <div className="server-form">
      <ServerInputs form={form} onChange={setForm} busy={connecting} name="add" />
      <div className="buttons">
        {connecting ? (
          <Spinner />
        ) : (
          <>
            <button type="button" className="btn" onClick={() => void submit()}>
              <i className="fa fa-plus" aria-hidden /> Submit
            </button>
            <button type="button" className="btn" onClick={reset}>
              <i className="fa fa-ban" aria-hidden /> Abort
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function ServerRow({
  entry,
  listBusy,
  setListBusy,
  area,
}: {
  entry: ServerEntry;
  listBusy: boolean;
  setListBusy: (busy: boolean) => void;
  area: NotificationArea;
}) {
  const dispatch = useAppDispatch();
  const roles = useAppSelector(selectSelectedServerRoles);
  const test = useConnectionTest();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<ServerForm>(() => formOf(entry));
  const [changed, setChanged] = useState(false);

  const role = entry.id === roles.source ? 'source' : entry.id === roles.destination ? 'destination' : null;
  // A chosen side that holds nothing yet (no password held, or the server
  // not reached) has no data or matches an edit could clear: saving it
  // needs no confirmation, and loads the side.
  const nothingToClear = useAppSelector((s) => {
    if (role === null || matchingStarted(s.migration)) return false;
    const side = s.rawData[role];
    return side.passwordMissing || side.failures.owners !== undefined;
  });

  const openRow = () => {
    setForm(formOf(entry));
    setChanged(false);
    setOpen(true);
  };
  const clearSide = () => {
    dispatch(clearMigration());
    dispatch(role === 'destination' ? clearDestinationData() : clearSourceData());
  };
  /** Ask first when the entry takes part in the comparison. */
  const confirmIfSelected = (label: string, verb: 'Edit' | 'Delete', action: () => void) => {
    if (role === null || (verb === 'Edit' && nothingToClear)) {
      action();
      return;
    }
    showConfirmation(
      area,
      <Confirmation
        text={`${label} is selected as ${role} in the migration view. This will clear fetched data and all migration done so far!`}
        button={`${verb} ${label} anyway`}
        onConfirm={() => {
          clearSide();
          action();
        }}
      />,
      8000,
    );
  };

  const save = () => {
    const fields = fieldsOf(form);
    confirmIfSelected(form.label, 'Edit', async () => {
      setListBusy(true);
      try {
        if (!(await test(form))) return;
        if (dispatch(editServer(entry.id, fields))) {
          void dispatch(persistState());
          setOpen(false);
        }
      } finally {
        setListBusy(false);
      }
    });
  };
  const remove = () => {
    confirmIfSelected(entryName(entry), 'Delete', () => {
      dispatch(removeServer(entry.id));
      void dispatch(persistState());
      void dispatch(removeServerSecrets(entry.id));
    });
  };

  if (!open) {
    return (
      <div className="server-row">
        <span className="server-label" onClick={openRow}>
          {entryName(entry)}
        </span>
        <button type="button" className="btn" onClick={openRow}>
          <i className="fa fa-bars" aria-hidden /> Edit
        </button>
      </div>
    );
  }
  return (
    <div className="server-row open">
      <ServerInputs
        form={form}
        busy={listBusy}
        name={`row-${entry.id}`}
        onChange={(next) => {
          setForm(next);
          setChanged(true);
        }}
      />
      <div className="buttons">
        {listBusy ? (
          <Spinner />
        ) : (
          <>
            {changed && (
              <button type="button" className="btn" onClick={save}>
                <i className="fa fa-floppy-o" aria-hidden /> Save
              </button>
            )}
            <button type="button" className="btn" onClick={() => setOpen(false)}>
              <i className="fa fa-ban" aria-hidden /> Abort
            </button>
            <button type="button" className="btn" onClick={remove}>
              <i className="fa fa-trash" aria-hidden /> Remove
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function ThemePanel() {
  const dispatch = useAppDispatch();
  const gui = useAppSelector(selectGui);
  return (
    <section className="panel">
      <h2>GUI Theme</h2>
      <select
        className="input"
        aria-label="theme"
        value={gui.theme}
        onChange={(e) => {
          dispatch(setTheme(e.target.value));
          void dispatch(persistState());
        }}
      >
        {gui.themeList.map((t) => (
          <option key={t} value={t}>
            {t}
          </option>
        ))}
      </select>
    </section>
  );
}

export function Preferences() {
  const servers = useAppSelector(selectServerList);
  const area = useNotificationArea(AREA);
  const [listBusy, setListBusy] = useState(false);
  useErrorNotifications(area, undefined, true);
  usePasswordsNotice(area);
  const passwordsNotice = useAppSelector((s) => s.app.passwordsNotice);
  return (
    <div className="page preferences">
      <h1 className="page-header">PREFERENCES</h1>
      <section className="panel">
        <h2>TEV storage connections</h2>
        {passwordsNotice !== null && (
          <p className="passwords-notice" data-testid="passwords-not-remembered">
            <i className="fa fa-exclamation-triangle" aria-hidden /> {passwordsNotice}
          </p>
        )}
        <AddServerForm />
        <div className="server-list">
          {servers.map((entry) => (
            <ServerRow key={entry.id} entry={entry} listBusy={listBusy} setListBusy={setListBusy} area={area} />
          ))}
        </div>
      </section>
      <ThemePanel />
      <NotificationContainer containerId={AREA} />
    </div>
  );
}
