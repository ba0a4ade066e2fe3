// Start-up of the interim page: one round trip per kind of answer through the bridge (a result
// from get_version, an answer of either kind from get_settings), then the band shows the outcome.
const { invoke } = window.ipc_bridge;
const status = document.getElementById('core-status');

async function init() {
  let version;
  try {
    version = await invoke('get_version');
  } catch (error) {
    console.error('Failed to get version:', error);
  }
  try {
    const settings = await invoke('get_settings');
    console.log('Loaded settings:', settings.api_url);
  } catch (error) {
    console.error('Failed to get settings:', error);
  }
  const badge = document.getElementById('version-badge').textContent;
  if (version !== undefined && badge === `v${version}`) {
    status.textContent = `Core ${version} ready`;
    status.dataset.state = 'ready';
  } else {
    status.textContent = 'The core did not answer as expected';
    status.dataset.state = 'failed';
  }
}

init();
